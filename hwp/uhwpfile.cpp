#include "hwp/uhwpfile.h"

#include <cstring>

#include "render/text.h"
#include "storage/uvirtuallayer_ole.h"
#include "storage/uvirtuallayer_stream.h"

namespace korvix {
namespace {

// A package's first local entry: compression method at byte 8, name length
// at 26, extra length at 28, the name at 30, then the extra field and data.
constexpr char kMimetypeEntry[] = "mimetype";
constexpr char kHwpxMimetype[] = "application/hwp+zip";

uint16_t U16At(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// A ZIP whose first entry is "mimetype", as such packages begin; when that
// entry is stored uncompressed its content must name this format (other
// package formats share the layout).
bool IsPackage(const uint8_t* head, int32_t got) {
  constexpr size_t nameLength = sizeof kMimetypeEntry - 1;
  constexpr size_t typeLength = sizeof kHwpxMimetype - 1;
  if (got < static_cast<int32_t>(30 + nameLength)) return false;
  if (U16At(head + 26) != nameLength || std::memcmp(head + 30, kMimetypeEntry, nameLength) != 0) return false;
  if (U16At(head + 8) != 0) return true;
  const size_t content = 30 + nameLength + U16At(head + 28);
  if (content + typeLength > static_cast<size_t>(got)) return true;
  return std::memcmp(head + content, kHwpxMimetype, typeLength) == 0;
}

// A compound file holding a "/FileHeader" stream with the HWP 5.0 signature.
// Damage that stops the container from being read means no.
bool HasHwp5Header(TStream& stream) {
  try {
    stream.SetPosition(0);
    TVirtualLayer_OLE layer(&stream);
    if (!layer.Initialize() || !layer.FileExists("/FileHeader")) return false;
    auto header = layer.CreateStream("/FileHeader", kOpenRead);
    if (!header) return false;
    uint8_t bytes[32] = {};
    const int32_t got = header->Read(bytes, sizeof bytes);
    return THWPFile5::HasSignature(bytes, got > 0 ? static_cast<size_t>(got) : 0);
  } catch (const Exception&) {
    return false;
  }
}

}  // namespace

THwpFormat DetectHwpFormat(TStream& stream) {
  uint8_t head[256] = {};
  stream.SetPosition(0);
  const int32_t got = stream.Read(head, sizeof head);
  const size_t size = got > 0 ? static_cast<size_t>(got) : 0;
  // The readers' own signature checks, so that the answer is the reader the
  // loader would choose.
  if (THWPFile3::HasSignature(head, size)) return THwpFormat::Hwp3;
  if (HasHwpmlStart(head, size)) return HasHwpmlRoot(stream) ? THwpFormat::Hwpml : THwpFormat::None;
  if (HasZipSignature(head, size)) return IsPackage(head, got) ? THwpFormat::Hwpx : THwpFormat::None;
  if (got >= 8 && std::memcmp(head, kOleSignature, sizeof kOleSignature) == 0 && HasHwp5Header(stream))
    return THwpFormat::Hwp5;
  return THwpFormat::None;
}

THwpFormat DetectHwpFormat(const std::string& fileName) {
  if (!IsExistingFile(fileName)) return THwpFormat::None;
  TFileStream file(fileName, TFileMode::OpenRead);
  return DetectHwpFormat(file);
}

constexpr size_t kHwp3SignatureSize = 30;

// The reader the loader hands a stream to, judged from its first bytes: HWP
// 3.0 for its signature, HWPX for a ZIP package, HWPML for an XML document
// (an optional byte order mark, then a declaration or "<HWPML", even one
// shorter than the HWP 3.0 signature), HWP 5.0 for anything else (its reader
// names the fault).
THwpFormat ChooseReader(TStream& stream) {
  uint8_t head[256] = {};
  stream.SetPosition(0);
  const int32_t got = stream.Read(head, sizeof head);
  const size_t size = got > 0 ? static_cast<size_t>(got) : 0;
  stream.SetPosition(0);
  if (HasHwpmlStart(head, size)) return THwpFormat::Hwpml;
  // A file too short for the HWP 3.0 signature is that reader's to refuse
  // ("Read Error"), as it has always been.
  if (size < kHwp3SignatureSize || THWPFile3::HasSignature(head, size)) return THwpFormat::Hwp3;
  if (HasZipSignature(head, size)) return THwpFormat::Hwpx;
  return THwpFormat::Hwp5;
}

THwpFormat LoadHwpDocument(TStream& stream, TTextSink& sink, const TLoadOptions& options) {
  const THwpFormat format = ChooseReader(stream);
  switch (format) {
    case THwpFormat::Hwp3: {
      TTextRender render(sink);
      THWPFile3 hwp3;
      hwp3.LoadFromStream(stream, render);
      break;
    }
    case THwpFormat::Hwpx: {
      TTextRender render(sink);
      LoadHwpxDocument(stream, render, options.Password, options.Threads, /*structure=*/false);
      break;
    }
    case THwpFormat::Hwpml: {
      TTextRender render(sink);
      LoadHwpmlDocument(stream, render);
      break;
    }
    default: {
      // The text output over the structure walk, inside the reader: it
      // hands a sink that does not gather whole sections only.
      THWPFile5 hwp5;
      hwp5.SetThreads(options.Threads);
      hwp5.LoadFromStream(stream, sink);
      break;
    }
  }
  return format;
}

THwpFormat LoadHwpDocument(const std::string& fileName, TTextSink& sink, const TLoadOptions& options) {
  if (!IsExistingFile(fileName)) return THwpFormat::None;
  TFileStream file(fileName, TFileMode::OpenRead);
  return LoadHwpDocument(file, sink, options);
}

THwpFormat LoadHwpDocument(TStream& stream, TDocumentSink& sink, const TLoadOptions& options) {
  const THwpFormat format = ChooseReader(stream);
  switch (format) {
    case THwpFormat::Hwp3: {
      THWPFile3 hwp3;
      hwp3.LoadFromStream(stream, sink);
      break;
    }
    case THwpFormat::Hwpx:
      LoadHwpxDocument(stream, sink, options.Password, options.Threads);
      break;
    case THwpFormat::Hwpml:
      LoadHwpmlDocument(stream, sink);
      break;
    default: {
      THWPFile5 hwp5;
      hwp5.SetThreads(options.Threads);
      hwp5.LoadFromStream(stream, sink);
      break;
    }
  }
  return format;
}

THwpFormat LoadHwpDocument(const std::string& fileName, TDocumentSink& sink, const TLoadOptions& options) {
  if (!IsExistingFile(fileName)) return THwpFormat::None;
  TFileStream file(fileName, TFileMode::OpenRead);
  return LoadHwpDocument(file, sink, options);
}

void LoadHwpText(const std::string& fileName, std::u16string& text) {
  text.clear();
  TStringSink sink(text);
  try {
    LoadHwpDocument(fileName, sink);
  } catch (...) {
    text.clear();
    throw;
  }
}

}  // namespace korvix
