#include "hwp/uhwpfile_items.h"

#include <expat.h>

#include <cstring>
#include <exception>
#include <map>
#include <unordered_map>

#include "base/exception.h"
#include "base/lereader.h"
#include "base/limits.h"
#include "hwp/uhwpfile_hwp3.h"
#include "hwp/uhwpfile_hwp5.h"
#include "hwp/uhwpfile_hwpx.h"
#include "hwp/uhwpfile_hwpx_crypt.h"
#include "hwp/uhwpfile_inflate.h"
#include "storage/uvirtuallayer_ole.h"
#include "storage/uvirtuallayer_ole_helpers.h"
#include "storage/uvirtuallayer_stream.h"
#include "storage/uvirtuallayer_zip.h"

namespace korvix {

TItemType SniffItemType(std::string_view b) {
  const auto starts = [&](std::string_view head, size_t at = 0) {
    return b.size() >= at + head.size() && b.compare(at, head.size(), head) == 0;
  };
  using namespace std::string_view_literals;
  if (starts("\x89PNG\r\n\x1a\n"sv)) return {"png", "image/png"};
  if (starts("\xFF\xD8\xFF"sv)) return {"jpg", "image/jpeg"};
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return {"gif", "image/gif"};
  if (starts("BM"sv) && b.size() >= 14) return {"bmp", "image/bmp"};
  if (starts("II*\0"sv) || starts("MM\0*"sv)) return {"tif", "image/tiff"};
  if (starts("RIFF"sv) && starts("WEBP"sv, 8)) return {"webp", "image/webp"};
  // Placeable metafile header, or a plain one (memory or disk type, header
  // size 9 words).
  if (starts("\xD7\xCD\xC6\x9A"sv) || starts("\x01\x00\x09\x00"sv) || starts("\x02\x00\x09\x00"sv))
    return {"wmf", "image/wmf"};
  if (starts("\x01\x00\x00\x00"sv) && starts(" EMF"sv, 40)) return {"emf", "image/emf"};
  if (starts("\0\0\1\0"sv) && b.size() >= 6) return {"ico", "image/vnd.microsoft.icon"};
  if (b.size() >= 4 && static_cast<uint8_t>(b[0]) == 0x0A && static_cast<uint8_t>(b[1]) <= 5 &&
      static_cast<uint8_t>(b[2]) == 1)
    return {"pcx", "image/x-pcx"};
  if (starts("\0\0\0\x0CjP  "sv)) return {"jp2", "image/jp2"};
  if (starts("%PDF-"sv)) return {"pdf", "application/pdf"};
  if (b.size() >= 8 && std::memcmp(b.data(), kOleSignature, 8) == 0)
    return {"ole", "application/x-ole-storage"};
  // SVG: an XML or svg start within the first bytes, an <svg element soon after.
  const std::string_view head = b.substr(0, 1024);
  size_t i = head.starts_with("\xEF\xBB\xBF"sv) ? 3 : 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) ++i;
  if ((head.substr(i).starts_with("<?xml"sv) || head.substr(i).starts_with("<svg"sv)) &&
      head.find("<svg"sv) != std::string_view::npos)
    return {"svg", "image/svg+xml"};
  return {"bin", "application/octet-stream"};
}

namespace {

enum class TContainer { Unknown, None, Hwp5, Hwpx, Hwpml };

constexpr uint32_t kTagBinData = 0x12;  // a BinData item's record in "/DocInfo"
constexpr size_t kHwp5FlagsOffset = 36;

std::string ToString(TMemoryStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.Memory()), stream.Length());
}

// The whole of a layer's file, at most bound bytes.
bool ReadLayerFile(TVirtualLayer& layer, const std::string& path, int64_t bound, TMemoryStream& out) {
  if (!layer.FileExists(path)) return false;
  TVirtualLayer_Stream stream(&layer, path, kOpenRead);
  const int64_t size = stream.GetSize();
  if (size > bound) throw Exception(kDecodedTooLarge);
  out.Clear();
  if (size > 0) out.CopyFrom(stream, size);
  out.SetPosition(0);
  return true;
}

// "BIN000A.png" → 10; -1 when the name is of another form.
int64_t Hwp5ItemId(std::string_view base) {
  if (base.size() < 4 || (base.substr(0, 3) != "BIN" && base.substr(0, 3) != "bin")) return -1;
  int64_t id = 0;
  size_t i = 3;
  for (; i < base.size() && i < 3 + 8; ++i) {
    const char c = base[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0) break;
    id = id * 16 + digit;
  }
  return i > 3 && (i == base.size() || base[i] == '.') ? id : -1;
}

// The part of name after its last separator.
std::string_view BaseName(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// ---- XML (manifest and HWPML) through expat ----

class TXmlWalk {
 public:
  virtual ~TXmlWalk() = default;
  virtual void Start(XML_Parser parser, std::string_view local, const XML_Char** attributes) = 0;
  virtual void End(std::string_view local) = 0;
  virtual void Text(const XML_Char* text, int length) = 0;
};

std::string_view LocalName(const XML_Char* name) {
  const std::string_view whole(name);
  const size_t sep = whole.find('\x01');
  return sep == std::string_view::npos ? whole : whole.substr(sep + 1);
}

const XML_Char* Attribute(const XML_Char** attributes, std::string_view local) {
  for (size_t i = 0; attributes[i]; i += 2)
    if (LocalName(attributes[i]) == local) return attributes[i + 1];
  return nullptr;
}

// Parses stream with walk; a document type or entity declaration, or a
// fault of the XML, raise EStreamError kDamagedStream.
void ParseXml(TStream& stream, TXmlWalk& walk) {
  struct TState {
    TXmlWalk* walk;
    XML_Parser parser;
    std::exception_ptr error;
    bool refused = false;
  };
  XML_Parser parser = XML_ParserCreateNS(nullptr, '\x01');
  if (!parser) throw std::bad_alloc();
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> owner(parser, XML_ParserFree);
  TState state{&walk, parser, nullptr};
  XML_SetUserData(parser, &state);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* s = static_cast<TState*>(data);
        try {
          s->walk->Start(s->parser, LocalName(name), attributes);
        } catch (...) {
          s->error = std::current_exception();
          XML_StopParser(s->parser, XML_FALSE);
        }
      },
      [](void* data, const XML_Char* name) {
        auto* s = static_cast<TState*>(data);
        try {
          s->walk->End(LocalName(name));
        } catch (...) {
          s->error = std::current_exception();
          XML_StopParser(s->parser, XML_FALSE);
        }
      });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
    auto* s = static_cast<TState*>(data);
    try {
      s->walk->Text(text, length);
    } catch (...) {
      s->error = std::current_exception();
      XML_StopParser(s->parser, XML_FALSE);
    }
  });
  XML_SetStartDoctypeDeclHandler(parser,
                                 [](void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
                                   auto* s = static_cast<TState*>(data);
                                   s->refused = true;
                                   XML_StopParser(s->parser, XML_FALSE);
                                 });
  constexpr int kChunk = 1 << 16;
  for (;;) {
    void* buffer = XML_GetBuffer(parser, kChunk);
    if (!buffer) throw std::bad_alloc();
    const int32_t got = stream.Read(buffer, kChunk);
    const bool final = got <= 0;
    const XML_Status status = XML_ParseBuffer(parser, final ? 0 : got, final);
    if (state.error) std::rethrow_exception(state.error);
    if (state.refused) throw EStreamError(kDamagedStream, "document type declaration");
    if (status != XML_STATUS_OK)
      throw EStreamError(kDamagedStream, std::string("XML: ") + XML_ErrorString(XML_GetErrorCode(parser)));
    if (final) return;
  }
}

// META-INF/manifest.xml: the encryption data of each entry it lists.
class TManifestWalk final : public TXmlWalk {
 public:
  void Start(XML_Parser, std::string_view local, const XML_Char** attributes) override {
    if (local == "file-entry") {
      const XML_Char* path = Attribute(attributes, "full-path");
      current_ = path ? TVirtualLayer_ZIP::CanonicalPath(path) : std::string();
      return;
    }
    if (current_.empty()) return;
    if (local == "encryption-data") {
      if (const XML_Char* v = Attribute(attributes, "checksum")) DecodeBase64(v, entries[current_].Checksum);
    } else if (local == "algorithm") {
      if (const XML_Char* v = Attribute(attributes, "initialisation-vector"))
        DecodeBase64(v, entries[current_].InitialisationVector);
    } else if (local == "key-derivation") {
      THwpxEncryption& e = entries[current_];
      if (const XML_Char* v = Attribute(attributes, "salt")) DecodeBase64(v, e.Salt);
      if (const XML_Char* v = Attribute(attributes, "iteration-count")) e.IterationCount = std::atoll(v);
    }
  }
  void End(std::string_view) override {}
  void Text(const XML_Char*, int) override {}
  std::map<std::string, THwpxEncryption> entries;

 private:
  std::string current_;
};

// HWPML: every BINDATA element's base64 content, decoded.
class TBinDataWalk final : public TXmlWalk {
 public:
  void Start(XML_Parser, std::string_view local, const XML_Char** attributes) override {
    if (local != "BINDATA") return;
    const XML_Char* id = Attribute(attributes, "Id");
    const XML_Char* compress = Attribute(attributes, "Compress");
    inside_ = id != nullptr;
    current_ = id ? id : "";
    compressed_ = compress && std::strcmp(compress, "true") == 0;
    text_.clear();
  }
  void End(std::string_view local) override {
    if (local != "BINDATA" || !inside_) return;
    inside_ = false;
    std::string bytes;
    if (!DecodeBase64(text_, bytes)) throw EStreamError(kDamagedStream, "BINDATA is no base64");
    text_.clear();
    items[current_] = {std::move(bytes), compressed_};
  }
  void Text(const XML_Char* text, int length) override {
    if (inside_) text_.append(text, static_cast<size_t>(length));
  }
  std::unordered_map<std::string, std::pair<std::string, bool>> items;

 private:
  bool inside_ = false;
  bool compressed_ = false;
  std::string current_;
  std::string text_;
};

// Raw deflate data in bytes, decoded within the bounds of a stream of that
// size.
std::string Inflate(const std::string& bytes) {
  TMemoryStream source(bytes);
  TMemoryStream decoded;
  InflateStream(source, decoded, DecodedLimitFor(static_cast<int64_t>(bytes.size())));
  return ToString(decoded);
}

// Bytes that should be compressed, decoded; a writer that stored them as
// they are although the flags say otherwise is recognised by their kind.
std::string InflateOrKeep(const std::string& stored) {
  try {
    return Inflate(stored);
  } catch (const Exception&) {
    if (std::strcmp(SniffItemType(stored).Extension, "bin") != 0) return stored;
    throw;
  }
}

}  // namespace

struct THwpItems::TImpl {
  TStream* document = nullptr;
  std::unique_ptr<TFileStream> file;
  std::string fileName;
  std::optional<std::string> password;
  TContainer container = TContainer::Unknown;

  // HWP 5.0
  std::unique_ptr<TVirtualLayer_OLE> ole;
  bool compressed = false;
  std::unordered_map<int64_t, int> compression;  // BinData id → 0 document's, 1 compressed, 2 stored
  // HWPX
  std::unique_ptr<TVirtualLayer_ZIP> zip;
  std::map<std::string, THwpxEncryption> encrypted;
  // HWPML
  std::unordered_map<std::string, std::pair<std::string, bool>> binData;

  TStream& Document() {
    if (!document) {
      file = std::make_unique<TFileStream>(fileName, TFileMode::OpenRead);
      document = file.get();
    }
    return *document;
  }

  void Open() {
    if (container != TContainer::Unknown) return;
    container = TContainer::None;
    TStream& stream = Document();
    uint8_t head[64] = {};
    stream.SetPosition(0);
    const int32_t got = stream.Read(head, sizeof head);
    const size_t size = got > 0 ? static_cast<size_t>(got) : 0;
    if (THWPFile3::HasSignature(head, size)) return;
    if (HasZipSignature(head, size)) return OpenHwpx();
    if (size >= 8 && std::memcmp(head, kOleSignature, 8) == 0) return OpenHwp5();
    OpenHwpml();
  }

  void OpenHwp5() {
    Document().SetPosition(0);
    ole = std::make_unique<TVirtualLayer_OLE>(&Document());
    if (!ole->Initialize()) return;
    TMemoryStream header;
    if (!ReadLayerFile(*ole, "/FileHeader", 1 << 16, header) ||
        !THWPFile5::HasSignature(header.Memory(), header.Length()))
      return;
    if (header.Length() >= kHwp5FlagsOffset + 4)
      compressed = (LoadU32LE(header.Memory() + kHwp5FlagsOffset) & 1) != 0;
    container = TContainer::Hwp5;
    ReadBinDataRecords();
  }

  // Each BinData record of "/DocInfo": its item's id and compression (bits
  // 4-5 of its properties: 0 as the document, 1 compressed, 2 stored). A
  // "/DocInfo" that cannot be read leaves every item to the document's flag.
  void ReadBinDataRecords() {
    TMemoryStream raw;
    std::string info;
    try {
      if (!ReadLayerFile(*ole, "/DocInfo", kMaxDecodedBytes, raw)) return;
      info = compressed ? Inflate(ToString(raw)) : ToString(raw);
    } catch (const Exception&) {
      return;
    }
    TByteReader reader(info.data(), info.size());
    uint32_t header = 0;
    while (reader.ReadU32(header)) {
      uint32_t size = header >> 20;
      if (size == 0xFFF && !reader.ReadU32(size)) return;
      TByteReader record = reader.Sub(size);
      if ((header & 0x3FF) != kTagBinData) continue;
      uint16_t properties = 0;
      uint16_t id = 0;
      // Type 0 links a file outside the document; 1 and 2 keep an item.
      if (!record.ReadU16(properties) || (properties & 0xF) == 0 || !record.ReadU16(id)) continue;
      compression[id] = (properties >> 4) & 0x3;
    }
  }

  void OpenHwpx() {
    Document().SetPosition(0);
    zip = std::make_unique<TVirtualLayer_ZIP>(&Document());
    if (!zip->Initialize()) return;
    container = TContainer::Hwpx;
    TVirtualLayer_ZIP::TEntryInfo info;
    if (!zip->FindEntry("/META-INF/manifest.xml", info)) return;
    TManifestWalk walk;
    try {
      TVirtualLayer_Stream manifest(zip.get(), "/META-INF/manifest.xml", kOpenRead);
      ParseXml(manifest, walk);
    } catch (const Exception&) {
      // Entries listed before the fault still count as encrypted.
    }
    encrypted = std::move(walk.entries);
  }

  void OpenHwpml() {
    TStream& stream = Document();
    stream.SetPosition(0);
    TBinDataWalk walk;
    try {
      ParseXml(stream, walk);
    } catch (const EStreamError&) {
      // Not XML (or damaged after its items): what was decoded stays.
    }
    if (walk.items.empty()) return;
    container = TContainer::Hwpml;
    binData = std::move(walk.items);
  }

  bool ReadHwp5(std::string_view name, std::string& bytes) {
    const std::string_view base = BaseName(name);
    if (base.empty()) return false;
    const std::string path = "/BinData/" + std::string(base);
    TMemoryStream stored;
    if (!ReadLayerFile(*ole, path, compressed ? int64_t{INT32_MAX} : kMaxDecodedBytes, stored)) return false;
    bool inflate = compressed;
    const auto it = compression.find(Hwp5ItemId(base));
    if (it != compression.end() && it->second != 0) inflate = it->second == 1;
    bytes = inflate ? InflateOrKeep(ToString(stored)) : ToString(stored);
    return true;
  }

  bool ReadHwpx(std::string_view name, std::string& bytes) {
    const std::string path = TVirtualLayer_ZIP::CanonicalPath(std::string(name));
    TVirtualLayer_ZIP::TEntryInfo info;
    if (!zip->FindEntry(path, info)) return false;
    std::unique_ptr<TStream> stream = std::make_unique<TVirtualLayer_Stream>(zip.get(), path, kOpenRead);
    const auto it = encrypted.find(path);
    if (it != encrypted.end()) {
      const THwpxEncryption& e = it->second;
      if (!password) throw EProtectedFile(kProtectedFile);
      if (e.IterationCount <= 0 || e.IterationCount > kMaxKeyIterations)
        throw EStreamError(kDamagedStream, "key derivation beyond its bound");
      stream = std::make_unique<THwpxDecryptStream>(std::move(stream), info.Size,
                                                    DeriveHwpxKey(*password, e.Salt, e.IterationCount), e);
    }
    TMemoryStream decoded;
    char buffer[1 << 16];
    for (;;) {
      const int32_t n = stream->Read(buffer, sizeof buffer);
      if (n <= 0) break;
      decoded.WriteBuffer(buffer, n);
    }
    bytes = ToString(decoded);
    return true;
  }

  bool ReadHwpml(std::string_view name, std::string& bytes) {
    std::string id(BaseName(name));
    if (const int64_t hex = Hwp5ItemId(id); hex >= 0) id = std::to_string(hex);
    const auto it = binData.find(id);
    if (it == binData.end()) return false;
    bytes = it->second.second ? InflateOrKeep(it->second.first) : it->second.first;
    return true;
  }
};

THwpItems::THwpItems(TStream& document, std::optional<std::string> password)
    : impl_(std::make_unique<TImpl>()) {
  impl_->document = &document;
  impl_->password = std::move(password);
}

THwpItems::THwpItems(std::string fileName, std::optional<std::string> password)
    : impl_(std::make_unique<TImpl>()) {
  impl_->fileName = std::move(fileName);
  impl_->password = std::move(password);
}

THwpItems::~THwpItems() = default;

bool THwpItems::Read(std::string_view name, std::string& bytes) {
  bytes.clear();
  impl_->Open();
  switch (impl_->container) {
    case TContainer::Hwp5:
      return impl_->ReadHwp5(name, bytes);
    case TContainer::Hwpx:
      return impl_->ReadHwpx(name, bytes);
    case TContainer::Hwpml:
      return impl_->ReadHwpml(name, bytes);
    default:
      return false;
  }
}

}  // namespace korvix
