#include "hwp/uhwpfile_xml.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <string_view>

#include "base/exception.h"

namespace korvix {
namespace {

constexpr int kXmlChunk = 65536;
// Bytes one XML token (a start tag with its attributes, a comment, a
// processing instruction, a name) may span; character data is handed out in
// pieces and never counts. No real part comes near it.
constexpr int64_t kMaxXmlToken = int64_t{16} << 20;

// ---- EUC-KR and CP949 ----

// CP949 (a superset of EUC-KR: KS X 1001 in 0xA1-0xFE pairs, the other
// Hangul syllables with leads from 0x81): a lead byte 0x81-0xFE and a trail
// byte 0x41-0xFE make one character; the table holds the code point of
// every pair, 0 for the pairs that stand for none. Built once from the C
// library's converter.
constexpr unsigned kLeadFirst = 0x81, kLeads = 0xFE - 0x81 + 1;
constexpr unsigned kTrailFirst = 0x41, kTrails = 0xFE - 0x41 + 1;

struct TKoreanTable {
  std::array<uint16_t, kLeads * kTrails> codes{};
  bool loaded = false;
};

const TKoreanTable& KoreanTable() {
  static const std::unique_ptr<TKoreanTable> table = [] {
    auto t = std::make_unique<TKoreanTable>();
    const iconv_t cd = iconv_open("UTF-16LE", "CP949");
    if (cd == reinterpret_cast<iconv_t>(-1)) return t;
    for (unsigned lead = 0; lead < kLeads; ++lead) {
      for (unsigned trail = 0; trail < kTrails; ++trail) {
        char in[2] = {static_cast<char>(kLeadFirst + lead), static_cast<char>(kTrailFirst + trail)};
        char out[8];
        char* inPtr = in;
        char* outPtr = out;
        size_t inLeft = 2, outLeft = sizeof out;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1) || inLeft != 0 ||
            outLeft != sizeof out - 2)
          continue;
        const auto unit =
            static_cast<uint16_t>(static_cast<uint8_t>(out[0]) | (static_cast<uint8_t>(out[1]) << 8));
        if (unit >= 0xD800 && unit < 0xE000) continue;
        t->codes[lead * kTrails + trail] = unit;
      }
    }
    iconv_close(cd);
    t->loaded = true;
    return t;
  }();
  return *table;
}

int XMLCALL ConvertKorean(void* data, const char* s) {
  const auto& table = *static_cast<const TKoreanTable*>(data);
  const auto lead = static_cast<uint8_t>(s[0]);
  const auto trail = static_cast<uint8_t>(s[1]);
  if (lead < kLeadFirst || trail < kTrailFirst || trail >= kTrailFirst + kTrails) return -1;
  const uint16_t code = table.codes[(lead - kLeadFirst) * kTrails + (trail - kTrailFirst)];
  return code ? code : -1;
}

bool IsKoreanEncodingName(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "euc-kr",  "euckr",       "euc_kr",        "cseuckr",        "cp949",          "ms949",
      "uhc",     "windows-949", "x-windows-949", "ks_c_5601-1987", "ks_c_5601-1989", "ks_c_5601",
      "ksc5601", "ksc_5601",    "korean",        "iso-ir-149",     "csksc56011987"};
  std::string lower(name.substr(0, 32));
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name.size() <= 32 && std::find(std::begin(kNames), std::end(kNames), lower) != std::end(kNames);
}

int XMLCALL OnUnknownEncoding(void*, const XML_Char* name, XML_Encoding* info) {
  if (!name || !IsKoreanEncodingName(name)) return XML_STATUS_ERROR;
  const TKoreanTable& table = KoreanTable();
  if (!table.loaded) return XML_STATUS_ERROR;
  for (int b = 0; b < 0x80; ++b) info->map[b] = b;
  for (int b = 0x80; b < 0x100; ++b) info->map[b] = b >= static_cast<int>(kLeadFirst) && b < 0xFF ? -2 : -1;
  info->data = const_cast<TKoreanTable*>(&table);
  info->convert = ConvertKorean;
  info->release = nullptr;
  return XML_STATUS_OK;
}

}  // namespace

// ---- The expat driver ----

TXmlParser::TXmlParser(TXmlHandler& handler, const std::atomic<bool>* cancel, const char* encoding)
    : handler_(handler), cancel_(cancel) {
  parser_ = XML_ParserCreateNS(encoding, kNsSeparator);
  if (!parser_) throw std::bad_alloc();
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser_, OnText);
  XML_SetStartDoctypeDeclHandler(parser_, OnDoctype);
  XML_SetEntityDeclHandler(parser_, OnEntity);
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
}

TXmlParser::~TXmlParser() { XML_ParserFree(parser_); }

void TXmlParser::AcceptKoreanEncodings() {
  XML_SetUnknownEncodingHandler(parser_, OnUnknownEncoding, nullptr);
}

// expat scans an unfinished token again from its start on every buffer it
// is given, so a long token fed in fixed chunks costs quadratic time. The
// bytes still pending after a buffer (fed minus the position expat stopped
// at) decide the next feed: at least as many as are pending, so the scans
// add up to a few times the token (the feeds double it), and never more
// than kMaxXmlToken at once; a token pending past kMaxXmlToken is refused
// as damage.
void TXmlParser::Parse(TStream& stream) {
  int64_t fed = 0;
  int64_t chunk = kXmlChunk;
  for (;;) {
    if (cancel_ && cancel_->load(std::memory_order_relaxed)) throw TAbandoned{};
    void* buffer = XML_GetBuffer(parser_, static_cast<int>(chunk));
    if (!buffer) throw std::bad_alloc();
    const int32_t got = ReadFull(stream, static_cast<char*>(buffer), static_cast<int32_t>(chunk));
    const bool final = got <= 0;
    const XML_Status status = XML_ParseBuffer(parser_, final ? 0 : got, final);
    if (error_) std::rethrow_exception(error_);
    if (!damage_.empty()) throw EStreamError(kDamagedStream, damage_);
    if (status != XML_STATUS_OK)
      throw EStreamError(kDamagedStream, std::string("XML: ") + XML_ErrorString(XML_GetErrorCode(parser_)) +
                                             " at line " + std::to_string(XML_GetCurrentLineNumber(parser_)));
    if (final) return;
    fed += got;
    const XML_Index at = XML_GetCurrentByteIndex(parser_);
    const int64_t pending = at >= 0 && at <= fed ? fed - at : 0;
    if (pending > kMaxXmlToken) throw EStreamError(kDamagedStream, "XML token longer than 16 MiB");
    chunk = std::max<int64_t>(kXmlChunk, pending);
    if (pending + chunk > kMaxXmlToken) chunk = std::max<int64_t>(kXmlChunk, kMaxXmlToken + 1 - pending);
  }
}

// Up to `count` bytes, fewer only at the stream's end.
int32_t TXmlParser::ReadFull(TStream& stream, char* buffer, int32_t count) {
  int32_t got = 0;
  while (got < count) {
    const int32_t n = stream.Read(buffer + got, count - got);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

void TXmlParser::Stop(std::string why) {
  if (stopped_) return;
  stopped_ = true;
  damage_ = std::move(why);
  XML_StopParser(parser_, XML_FALSE);
}

void TXmlParser::Fail() {
  if (stopped_) return;
  stopped_ = true;
  error_ = std::current_exception();
  XML_StopParser(parser_, XML_FALSE);
}

void XMLCALL TXmlParser::OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* self = static_cast<TXmlParser*>(data);
  if (self->stopped_) return;
  if (++self->depth_ > kMaxXmlDepth) return self->Stop("elements nested too deeply");
  try {
    self->handler_.Start(name, attributes);
  } catch (...) {
    self->Fail();
  }
}

void XMLCALL TXmlParser::OnEnd(void* data, const XML_Char*) {
  auto* self = static_cast<TXmlParser*>(data);
  if (self->stopped_) return;
  --self->depth_;
  try {
    self->handler_.End();
  } catch (...) {
    self->Fail();
  }
}

void XMLCALL TXmlParser::OnText(void* data, const XML_Char* text, int length) {
  auto* self = static_cast<TXmlParser*>(data);
  if (self->stopped_) return;
  try {
    self->handler_.Text(text, length);
  } catch (...) {
    self->Fail();
  }
}

void XMLCALL TXmlParser::OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<TXmlParser*>(data)->Stop("document type declaration");
}

void XMLCALL TXmlParser::OnEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                  const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<TXmlParser*>(data)->Stop("entity declaration");
}

// ---- UTF-8 to UTF-16 ----

void AppendUtf8(std::u16string& out, const char* text, size_t length) {
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* end = p + length;
  const size_t old = out.size();
  out.resize(old + length);
  char16_t* o = out.data() + old;
  while (p < end) {
    const uint8_t c = *p;
    if (c < 0x80) {
      if (c != '\r' && c != '\n') *o++ = c;
      ++p;
    } else if (c < 0xE0 && p + 1 < end) {
      *o++ = static_cast<char16_t>(((c & 0x1F) << 6) | (p[1] & 0x3F));
      p += 2;
    } else if (c < 0xF0 && p + 2 < end) {
      *o++ = static_cast<char16_t>(((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
      p += 3;
    } else if (p + 3 < end) {
      const uint32_t cp =
          ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
      *o++ = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      *o++ = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      p += 4;
    } else {
      *o++ = u'\uFFFD';
      break;
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
}

}  // namespace korvix
