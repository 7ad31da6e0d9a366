#include "hwp/uhwpfile_hwp3.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "base/lereader.h"
#include "base/limits.h"
#include "base/utf.h"
#include "hwp/uhwpfile_hwp3codes.h"
#include "hwp/uhwpfile_hwp3grid.h"
#include "hwp/uhwpfile_inflate.h"
#include "hwp/uhwpfile_sink.h"
#include "render/text.h"

namespace korvix {
namespace {

constexpr uint8_t kSignature[30] = {'H', 'W', 'P', ' ', 'D',  'o', 'c', 'u', 'm', 'e',
                                    'n', 't', ' ', 'F', 'i',  'l', 'e', ' ', 'V', '3',
                                    '.', '0', '0', ' ', 0x1A, 1,   2,   3,   4,   5};

constexpr int32_t kSkipBlock = 65536;

// Largest text buffer reserved ahead from the file's size (128 MiB).
constexpr int64_t kReserveUnits = int64_t{1} << 26;
// Units of one paragraph collected before they are handed on as a piece.
constexpr size_t kFlushUnits = size_t{1} << 16;
// Ordinary characters converted at a time.
constexpr size_t kChunkUnits = 512;
// The longest equation script gathered; its paragraphs hold any text past it.
constexpr size_t kScriptUnits = size_t{1} << 16;

// Appends to an equation's script, up to its bound.
void AppendScript(std::u16string& script, std::u16string_view text) {
  script.append(text.substr(0, kScriptUnits - std::min(kScriptUnits, script.size())));
}

// Controls (codes below 32): the positions each occupies, counting the code,
// the bytes that follow it, whether one paragraph list follows, and the code
// it puts into the text (0 for none). Codes 5, 29, 10 and 11 carry lengths or
// counts of their own and are read by hand; their size is still here.
struct TControl3 {
  uint8_t size;
  uint8_t skip;
  bool list;
  uint16_t output;
};

constexpr std::array<TControl3, 32> MakeControls3() {
  std::array<TControl3, 32> t{};
  for (auto& entry : t) entry = {1, 0, false, 0};  // 0-4, 12, 13, 27
  t[5] = t[29] = {4, 0, false, 0};
  t[6] = {4, 40, false, 0};
  t[7] = {42, 82, false, 0};
  t[8] = {48, 94, false, 0};
  t[9] = {4, 6, false, 9};
  t[10] = t[11] = {4, 0, false, 0};
  t[14] = {4, 90, false, 0};
  t[15] = {4, 14, true, 0};
  t[16] = {4, 16, true, 0};
  t[17] = {4, 20, true, 0};
  t[18] = t[19] = t[20] = t[21] = {4, 6, false, 0};
  t[22] = {12, 22, false, 0};
  t[23] = {5, 8, false, 0};
  t[24] = {3, 4, false, 45};  // hyphen: "-"
  t[25] = {3, 4, false, 0};
  t[26] = {123, 244, false, 0};
  t[28] = {32, 62, false, 0};
  t[30] = t[31] = {2, 2, false, 9};  // blanks: a TAB
  return t;
}
constexpr std::array<TControl3, 32> kControls3 = MakeControls3();

// Header block reads: exactly count bytes or "Read Error".
void ReadBlock(TStream& stream, void* buffer, int32_t count) {
  if (stream.Read(buffer, count) != count) throw Exception(kReadError);
}

// Consumes n bytes of the stream by reading them in blocks; stops at the end
// of the data. Never seeks, so it works on any stream.
void SkipBytes(TStream& stream, int64_t n) {
  if (n <= 0) return;
  std::vector<uint8_t> scratch(static_cast<size_t>(std::min<int64_t>(n, kSkipBlock)));
  while (n > 0) {
    const int32_t piece = static_cast<int32_t>(std::min<int64_t>(n, kSkipBlock));
    const int32_t got = stream.Read(scratch.data(), piece);
    if (got < piece) return;
    n -= got;
  }
}

// Marks, in the code table, a code whose character lies beyond the Basic
// Multilingual Plane and so takes two units. No character is a surrogate.
constexpr char16_t kAstral = 0xD800;

// Each HWP 3.0 code as a UTF-16 code unit (or kAstral), looked up instead of
// computed per code.
const char16_t* CodeTable() {
  static const std::unique_ptr<char16_t[]> table = [] {
    auto t = std::make_unique<char16_t[]>(65536);
    for (uint32_t c = 0; c < 65536; ++c) {
      const char32_t character = Hwp3CharToCodePoint(static_cast<uint16_t>(c));
      t[c] = character > 0xFFFF ? kAstral : static_cast<char16_t>(character);
    }
    return t;
  }();
  return table.get();
}

// Box kinds of control 10 (the word at byte 84 of its block).
constexpr uint16_t kBoxTable = 0;
constexpr uint16_t kBoxEquation = 2;
// Picture kinds (byte 70 of the picture block): a linked file, an embedded
// picture; OLE objects (1) and drawings (3) show no picture file.
constexpr uint8_t kPictureLinked = 0;
constexpr uint8_t kPictureEmbedded = 2;
// The picture's file name: 256 bytes from byte 79 of the picture block.
constexpr size_t kPictureNameOffset = 79;
constexpr size_t kPictureNameSize = 256;

const TParagraphInfo kNewParagraph{};
const TParagraphInfo kContinuedParagraph = [] {
  TParagraphInfo info;
  info.Continuation = true;
  return info;
}();

// Appends one HWP 3.0 code's character as UTF-16.
void AppendCode(std::u16string& out, uint16_t code) {
  const char32_t c = Hwp3CharToCodePoint(code);
  if (c > 0xFFFF) {
    out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(c));
  }
}

// A summary field: 56 codes, ending at the first 0.
std::u16string SummaryField(const uint8_t* field) {
  std::u16string out;
  for (size_t i = 0; i < 56; ++i) {
    const uint16_t code = LoadU16LE(field + 2 * i);
    if (code == 0) break;
    AppendCode(out, code);
  }
  return out;
}

std::optional<std::string> Utf8IfAny(const std::u16string& text) {
  if (text.empty()) return std::nullopt;
  return Utf16ToUtf8(text);
}

// The summary's date as the word processor writes it ("1996년 5월 20일
// 월요일, 13시 38분", "2011년 12월 28일 수요일 오후 11:29:17"), read by TDate.
class TDate {
 public:
  explicit TDate(std::u16string_view s) : s_(s) {}

  // ISO 8601 without a zone (the date alone when no time follows it), or
  // nullopt when the text is no such date.
  std::optional<std::string> Iso() {
    int year = 0, month = 0, day = 0;
    if (!Field(year, u"년") || !Field(month, u"월") || !Field(day, u"일")) return std::nullopt;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d", year % 10000, month % 100, day % 100);
    // The weekday if any, then the time if one follows.
    Skip();
    if (i_ < s_.size() && !Digit() && !HalfDay())
      while (i_ < s_.size() && s_[i_] != u' ' && s_[i_] != u',') ++i_;
    int hour = 0, minute = 0, second = 0;
    const size_t mark = i_;
    bool time = Field(hour, u"시") && Field(minute, u"분");
    if (!time) {
      i_ = mark;
      Skip();
      const bool pm = s_.substr(i_).starts_with(u"오후");
      if (HalfDay()) {
        i_ += 2;
        time = Field(hour, u":") && Number(minute) && hour >= 1 && hour <= 12;
        if (time && i_ < s_.size() && s_[i_] == u':') ++i_, time = Number(second);
        hour = hour % 12 + (pm ? 12 : 0);
      }
    }
    if (time && hour <= 23 && minute <= 59 && second <= 59)
      std::snprintf(out + 10, sizeof out - 10, "T%02d:%02d:%02d", hour % 100, minute % 100, second % 100);
    return std::string(out);
  }

 private:
  void Skip() {
    while (i_ < s_.size() && (s_[i_] == u' ' || s_[i_] == u',')) ++i_;
  }
  bool Digit() const { return s_[i_] >= u'0' && s_[i_] <= u'9'; }
  // "오전" (morning) or "오후" (afternoon) at the position.
  bool HalfDay() const { return s_.substr(i_).starts_with(u"오전") || s_.substr(i_).starts_with(u"오후"); }
  // Up to four digits.
  bool Number(int& value) {
    value = 0;
    size_t digits = 0;
    for (; i_ < s_.size() && s_[i_] >= u'0' && s_[i_] <= u'9' && digits < 4; ++i_, ++digits)
      value = value * 10 + (s_[i_] - u'0');
    return digits > 0;
  }
  // A number after spaces, then marker.
  bool Field(int& value, std::u16string_view marker) {
    Skip();
    if (!Number(value) || !s_.substr(i_).starts_with(marker)) return false;
    i_ += marker.size();
    return true;
  }

  std::u16string_view s_;
  size_t i_ = 0;
};

// A file name as the picture block stores it: ASCII as itself, any other
// byte (with the byte after it, a two-byte code) as U+FFFD.
std::string PictureName(const uint8_t* bytes) {
  std::string name;
  for (size_t i = 0; i < kPictureNameSize && bytes[i] != 0; ++i) {
    if (bytes[i] < 0x80) {
      name.push_back(static_cast<char>(bytes[i]));
    } else {
      name += "\xEF\xBF\xBD";
      if (i + 1 < kPictureNameSize && bytes[i + 1] != 0) ++i;
    }
  }
  return name;
}

// The media type its extension names; empty for one it does not.
std::string_view MediaTypeOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"png", "image/png"},   {"bmp", "image/bmp"},   {"tif", "image/tiff"},
      {"tiff", "image/tiff"}, {"wmf", "image/wmf"},   {"emf", "image/emf"}};
  for (const auto& [ext, type] : kTypes)
    if (extension == ext) return type;
  return {};
}

}  // namespace

// Buffered reading of the body: the source is read in large blocks. When a
// read raises (a decompression fault) after delivering part of a block, the
// fault is kept and raised only once the walk asks for a byte at or past it,
// so damage beyond the last byte the document needs is never reported.
class THWP3BodyReader {
 public:
  static constexpr size_t kCapacity = size_t{1} << 20;

  THWP3BodyReader(TStream& source, int64_t maxBytes)
      : source_(source), maxBytes_(maxBytes), buffer_(std::make_unique_for_overwrite<uint8_t[]>(kCapacity)) {}

  // A short read (the data has ended) yields 0.
  uint8_t ReadU8() {
    if (Ensure(1) < 1) return Drain(), 0;
    return buffer_[pos_++];
  }
  uint16_t ReadU16() {
    if (end_ - pos_ < 2 && Ensure(2) < 2) return Drain(), 0;
    const uint16_t v = LoadU16LE(buffer_.get() + pos_);
    pos_ += 2;
    return v;
  }
  int32_t ReadI32() {
    if (Ensure(4) < 4) return Drain(), 0;
    const auto v = static_cast<int32_t>(LoadU32LE(buffer_.get() + pos_));
    pos_ += 4;
    return v;
  }
  // Exactly n bytes (n <= kCapacity) or false.
  bool ReadExact(void* out, size_t n) {
    if (Ensure(n) < n) return Drain(), false;
    std::memcpy(out, buffer_.get() + pos_, n);
    pos_ += n;
    return true;
  }
  // The bytes buffered at the read position, to be used with Advance.
  std::pair<const uint8_t*, size_t> Peek() const { return {buffer_.get() + pos_, end_ - pos_}; }
  void Advance(size_t n) { pos_ += n; }
  // Consumes n bytes, or what is left of the data when fewer remain.
  void Skip(int64_t n) {
    if (n <= 0) return;
    const auto take = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(end_ - pos_)));
    pos_ += take;
    n -= static_cast<int64_t>(take);
    if (n == 0) return;
    // The buffer is used up: the skipped bytes are read straight into it, each
    // read asking only for bytes the skip consumes.
    pos_ = end_ = 0;
    if (pending_) std::rethrow_exception(pending_);
    while (n > 0 && !atEnd_) {
      const auto piece = static_cast<int32_t>(std::min<int64_t>(n, kCapacity));
      const int32_t got = Count(source_.Read(buffer_.get(), piece));
      if (got < piece) atEnd_ = true;
      n -= got;
    }
  }

 private:
  int32_t Count(int32_t got) {
    got = std::max(got, 0);
    pulled_ += got;
    if (pulled_ > maxBytes_) throw Exception(kDecodedTooLarge);
    return got;
  }
  // A short read consumes the rest of the data.
  void Drain() { pos_ = end_; }
  // Makes n bytes available if the data holds them; returns what is available.
  size_t Ensure(size_t n) {
    const size_t avail = end_ - pos_;
    if (avail >= n || atEnd_) return avail;
    if (pending_) std::rethrow_exception(pending_);
    std::memmove(buffer_.get(), buffer_.get() + pos_, avail);
    pos_ = 0;
    end_ = avail;
    const auto request = static_cast<int32_t>(kCapacity - avail);
    const int64_t before = source_.GetPosition();
    int32_t got = 0;
    try {
      got = source_.Read(buffer_.get() + end_, request);
    } catch (const std::exception&) {
      // The bytes before the fault were delivered; keep the fault for later.
      const int64_t delivered = source_.GetPosition() - before;
      got = static_cast<int32_t>(std::clamp<int64_t>(delivered, 0, request));
      pending_ = std::current_exception();
    }
    got = Count(got);
    if (got < request && !pending_) atEnd_ = true;
    end_ += static_cast<size_t>(got);
    if (end_ - pos_ < n && pending_) std::rethrow_exception(pending_);
    return end_ - pos_;
  }

  TStream& source_;
  const int64_t maxBytes_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
  int64_t pulled_ = 0;
  bool atEnd_ = false;
  std::exception_ptr pending_;  // raised by the source right after buffer_[end_ - 1]
};

bool THWPFile3::HasSignature(const uint8_t* bytes, size_t size) {
  return size >= sizeof kSignature && std::memcmp(bytes, kSignature, sizeof kSignature) == 0;
}

bool THWPFile3::LoadFromFile(const std::string& fileName) {
  text_.clear();
  if (!IsExistingFile(fileName)) return false;
  TFileStream file(fileName, TFileMode::OpenRead);
  return LoadFromStream(file);
}

bool THWPFile3::LoadFromStream(TStream& stream) {
  text_.clear();
  TStringSink sink(text_);
  try {
    return LoadFromStream(stream, sink);
  } catch (...) {
    text_.clear();
    throw;
  }
}

bool THWPFile3::LoadFromStream(TStream& stream, TTextSink& sink) {
  TTextRender render(sink);
  return LoadFromStream(stream, render);
}

bool THWPFile3::LoadFromStream(TStream& stream, TDocumentSink& sink) {
  std::memset(Signature, 0, sizeof Signature);
  std::memset(DocInfo, 0, sizeof DocInfo);
  std::memset(DocSummary, 0, sizeof DocSummary);
  ReadBlock(stream, Signature, sizeof Signature);
  if (!HasSignature(Signature, sizeof Signature)) return false;
  ReadBlock(stream, DocInfo, sizeof DocInfo);
  ReadBlock(stream, DocSummary, sizeof DocSummary);
  SkipBytes(stream, LoadU16LE(DocInfo + 126));

  sink_ = &sink;
  pending_.clear();
  delivered_ = 0;
  paragraph_ = TParagraph::Closed;
  caption_ = nullptr;
  script_ = nullptr;

  // Room for the text, judged from the bytes left in the file (a plain body
  // holds at most one code per two bytes, a deflated one rarely more than two
  // per byte) and capped; the buffer still grows when a document needs more.
  // Reserved memory that is never written is not touched.
  const bool compressed = DocInfo[124] != 0;
  const int64_t left = std::max<int64_t>(0, stream.GetSize() - stream.GetPosition());
  const auto foreseen = static_cast<size_t>(std::min(compressed ? 2 * left : left / 2, kReserveUnits));
  // A piece is handed on once it passes kFlushUnits: one run (at most 65535
  // codes, two units each) more is the most it ever holds.
  pending_.reserve(std::min(foreseen, 4 * kFlushUnits));

  sink.BeginDocument(THwpFormat::Hwp3);
  ReportMetadata();
  sink.Reserve(foreseen);

  std::unique_ptr<TUnzlibStream> unzip;
  // The rest of the file is the compressed body: it may decode to DecodedBound of its size.
  if (compressed) unzip = std::make_unique<TUnzlibStream>(stream, true, DecodedLimitFor(left));
  // A plain body is the file itself; a decoded one is bounded.
  THWP3BodyReader reader(unzip ? *unzip : stream, unzip ? kMaxDecodedBytes : INT64_MAX);

  sink.BeginSection();
  try {
    for (int table = 0; table < 7; ++table) reader.Skip(int64_t{40} * reader.ReadU16());
    reader.Skip(int64_t{238} * reader.ReadU16());
    ReadParagraphList(reader, 1);
  } catch (...) {
    // The text read before the fault is delivered.
    try {
      script_ = nullptr;
      FlushText();
    } catch (...) {
    }
    throw;
  }
  sink.EndSection();
  sink.EndDocument();
  return true;
}

void THWPFile3::ReportMetadata() {
  // Nine fields of 56 codes: title, subject, author, date, two lines of
  // keywords, three lines of comments.
  auto field = [this](int k) { return SummaryField(DocSummary + 112 * k); };
  auto lines = [&](int first, int count) {
    std::u16string joined;
    for (int k = first; k < first + count; ++k) {
      const std::u16string line = field(k);
      if (line.empty()) continue;
      if (!joined.empty()) joined.push_back(u'\n');
      joined += line;
    }
    return joined;
  };
  TMetadata metadata;
  metadata.Title = Utf8IfAny(field(0));
  metadata.Subject = Utf8IfAny(field(1));
  metadata.Author = Utf8IfAny(field(2));
  metadata.Created = TDate(field(3)).Iso();
  metadata.Keywords = Utf8IfAny(lines(4, 2));
  metadata.Comments = Utf8IfAny(lines(6, 3));
  metadata.FormatVersion = "3.0";
  metadata.Sections = 1;
  metadata.Encrypted = LoadU16LE(DocInfo + 96) != 0;
  sink_->Metadata(metadata);
}

void THWPFile3::BeginParagraph(bool continuation) {
  // The text output puts a CR before a paragraph once any unit precedes it.
  if (!continuation && delivered_ > 0) {
    if (delivered_ >= static_cast<uint64_t>(kMaxTextUnits)) throw Exception(kTextTooLarge);
    ++delivered_;
  }
  sink_->BeginParagraph(continuation ? kContinuedParagraph : kNewParagraph);
  paragraph_ = TParagraph::Open;
}

void THWPFile3::EndParagraph() {
  sink_->EndParagraph();
  paragraph_ = TParagraph::Closed;
}

void THWPFile3::EmptyParagraph() {
  BeginParagraph(false);
  EndParagraph();
}

void THWPFile3::OpenCaption() {
  caption_->opened = true;
  sink_->BeginContainer({TContainerKind::Caption, 0});
  for (; caption_->emptyParagraphs > 0; --caption_->emptyParagraphs) EmptyParagraph();
}

void THWPFile3::Reopen() {
  if (paragraph_ == TParagraph::Deferred) {
    OpenCaption();
    BeginParagraph(false);
  } else {
    BeginParagraph(true);
  }
}

void THWPFile3::EndAtControl() {
  FlushText();
  if (paragraph_ == TParagraph::Deferred) Reopen();
  if (paragraph_ == TParagraph::Open) EndParagraph();
}

void THWPFile3::CheckTextSize() {
  if (delivered_ + pending_.size() > static_cast<uint64_t>(kMaxTextUnits)) throw Exception(kTextTooLarge);
  if (pending_.size() >= kFlushUnits) FlushText();
}

void THWPFile3::FlushText() {
  if (pending_.empty()) return;
  sink_->Text(pending_.data(), pending_.size());
  if (script_) AppendScript(*script_, pending_);
  delivered_ += pending_.size();
  pending_.clear();
}

void THWPFile3::PutCode(uint16_t code) {
  EnsureOpen();
  const char16_t unit = CodeTable()[code];
  if (unit == kAstral) {
    AppendCode(pending_, code);
  } else {
    pending_.push_back(unit);
  }
  CheckTextSize();
}

void THWPFile3::ReadParagraphList(THWP3BodyReader& reader, int depth, TList kind, std::u16string* script) {
  if (depth > kMaxNestingDepth) throw Exception(kNestedTooDeeply);
  TCaption caption;
  // The outer list's caption and script come back however this list ends:
  // a fault leaves no pointer to this frame behind.
  struct TRestore {
    THWPFile3& file;
    TCaption* caption;
    std::u16string* script;
    ~TRestore() { file.caption_ = caption, file.script_ = script; }
  } restore{*this, caption_, script_};
  caption_ = kind == TList::Caption ? &caption : nullptr;
  script_ = script;
  bool first = true;
  for (;;) {
    if (!reader.ReadExact(ParaHeader, sizeof ParaHeader)) throw Exception(kReadError);
    const bool sameShape = ParaHeader[0] != 0;
    const uint16_t charCount = LoadU16LE(ParaHeader + 1);
    const uint16_t lineCount = LoadU16LE(ParaHeader + 3);
    const bool charShapes = ParaHeader[5] != 0;
    if (charCount == 0) break;

    if (!sameShape) reader.Skip(187);
    if (caption_ && !caption_->opened) {
      paragraph_ = TParagraph::Deferred;
    } else {
      BeginParagraph(false);
    }
    if (script_ && !first) AppendScript(*script_, u"\n");
    first = false;
    reader.Skip(int64_t{14} * lineCount);
    if (charShapes) {
      for (uint16_t i = 0; i < charCount; ++i) {
        if (reader.ReadU8() != 1) reader.Skip(31);
      }
    }
    ReadParagraphText(reader, charCount, depth);
    FlushText();
    if (paragraph_ == TParagraph::Open) {
      EndParagraph();
    } else if (paragraph_ == TParagraph::Deferred) {
      ++caption.emptyParagraphs;
      paragraph_ = TParagraph::Closed;
    }
  }
  if (kind == TList::Caption) {
    if (caption.opened) {
      sink_->EndContainer();
    } else {
      // An empty caption: its paragraphs still stand in the text.
      caption_ = nullptr;
      for (; caption.emptyParagraphs > 0; --caption.emptyParagraphs) EmptyParagraph();
    }
  }
}

void THWPFile3::ReadNested(THWP3BodyReader& reader, int depth, TList kind, std::u16string* script) {
  ReadParagraphList(reader, depth + 1, kind, script);
}

void THWPFile3::ReadBox(THWP3BodyReader& reader, int depth) {
  uint8_t box[86];
  // Data that ends here gives no box; the lists below raise the error.
  if (!reader.ReadExact(box, sizeof box)) std::memset(box, 0, sizeof box);
  const uint16_t kind = LoadU16LE(box + 84);
  const uint16_t count = reader.ReadU16();
  reader.Skip(2);
  // The cell records as they are read (never more than the data holds);
  // records cut short leave no data for the lists.
  std::vector<THwp3CellBox> cells;
  uint8_t record[27];
  for (uint32_t i = 0; i < count; ++i) {
    if (!reader.ReadExact(record, sizeof record)) throw Exception(kReadError);
    if (kind == kBoxTable)
      cells.push_back(
          {LoadU16LE(record + 4), LoadU16LE(record + 6), LoadU16LE(record + 8), LoadU16LE(record + 10)});
  }
  EndAtControl();
  if (kind == kBoxTable) {
    const THwp3Grid grid = DeriveHwp3Grid(cells);
    cells = {};
    sink_->BeginTable({grid.rows, grid.cols});
    for (uint32_t i = 0; i < count; ++i) {
      sink_->BeginCell(grid.cells[i]);
      ReadNested(reader, depth);
      sink_->EndCell();
    }
    sink_->EndTable();
  } else if (kind == kBoxEquation) {
    // The script is the text of the box's paragraphs, which the text shows.
    std::u16string script;
    for (uint32_t i = 0; i < count; ++i) {
      if (i > 0) AppendScript(script, u"\n");
      ReadNested(reader, depth, TList::Plain, &script);
    }
    while (!script.empty() && script.back() == u'\n') script.pop_back();
    sink_->Equation(script);
  } else {
    // A text box or a button.
    sink_->BeginContainer({TContainerKind::TextBox, 0});
    for (uint32_t i = 0; i < count; ++i) ReadNested(reader, depth);
    sink_->EndContainer();
  }
  ReadNested(reader, depth, TList::Caption);
}

void THWPFile3::ReadPicture(THWP3BodyReader& reader, int depth) {
  reader.Skip(6);
  const int32_t length = reader.ReadI32();
  uint8_t picture[344];
  if (!reader.ReadExact(picture, sizeof picture)) std::memset(picture, 0, sizeof picture);
  reader.Skip(length);
  EndAtControl();
  if (picture[70] == kPictureLinked || picture[70] == kPictureEmbedded) {
    const std::string name = PictureName(picture + kPictureNameOffset);
    sink_->Image(name, MediaTypeOf(name));
  }
  ReadNested(reader, depth, TList::Caption);
}

void THWPFile3::ReadParagraphText(THWP3BodyReader& reader, uint16_t charCount, int depth) {
  const char16_t* table = CodeTable();
  int position = 0;
  while (position < charCount) {
    // A run of ordinary characters, converted straight from the read buffer.
    const auto [bytes, available] = reader.Peek();
    const size_t room = std::min<size_t>(available / 2, static_cast<size_t>(charCount - position));
    if (room > 0) {
      // Converted in one pass through a small buffer: converting straight
      // into the text would grow it by all the room and cut it back, O(room)
      // per control code, quadratic in a body of controls (a 32 KiB file
      // took 44 s under the sanitizers).
      // Kept input: fuzz/regressions/loadhwp/hwp3-control-codes-grow-text-quadratically
      size_t run = 0;
      while (run < room) {
        char16_t chunk[kChunkUnits];
        const uint8_t* in = bytes + 2 * run;
        const size_t limit = std::min(room - run, kChunkUnits);
        size_t n = 0;
        bool astral = false;
        for (; n < limit; ++n) {
          const uint16_t code = LoadU16LE(in + 2 * n);
          if (code < 32) break;
          chunk[n] = table[code];
          astral |= chunk[n] == kAstral;
        }
        if (n == 0) break;
        EnsureOpen();
        if (astral) {  // rare: a character of two units, the chunk again code by code
          for (size_t i = 0; i < n; ++i) AppendCode(pending_, LoadU16LE(in + 2 * i));
        } else {
          pending_.append(chunk, n);
        }
        run += n;
        CheckTextSize();
        if (n < limit) break;  // a control code follows
      }
      reader.Advance(2 * run);
      position += static_cast<int>(run);
      if (position >= charCount) break;
    }
    const uint16_t c = reader.ReadU16();
    if (c >= 32) {
      PutCode(c);
      ++position;
      continue;
    }
    const TControl3& control = kControls3[c];
    switch (c) {
      case 5:
      case 29: {
        const int32_t length = reader.ReadI32();
        reader.Skip(2);
        reader.Skip(length);
        break;
      }
      case 10:  // table or box: one list per cell, then the caption's
        ReadBox(reader, depth);
        break;
      case 11:  // picture, then its caption
        ReadPicture(reader, depth);
        break;
      case 15:
      case 16:
      case 17: {
        uint8_t data[20] = {};
        if (!reader.ReadExact(data, control.skip)) std::memset(data, 0, sizeof data);
        TContainerInfo container{TContainerKind::Comment, 0};
        if (c == 16) {
          container.Kind = data[14] == 0 ? TContainerKind::Header : TContainerKind::Footer;
        } else if (c == 17) {
          container.Kind = LoadU16LE(data + 16) == 0 ? TContainerKind::Footnote : TContainerKind::Endnote;
          container.Number = LoadU16LE(data + 14);
        }
        EndAtControl();
        sink_->BeginContainer(container);
        ReadNested(reader, depth);
        sink_->EndContainer();
        break;
      }
      default:
        reader.Skip(control.skip);
        if (control.output != 0) PutCode(control.output);
        break;
    }
    position += control.size;
  }
}

}  // namespace korvix
