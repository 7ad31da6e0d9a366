#include "hwp/uhwpfile.h"

#include <cstring>

namespace korvix {
namespace {

constexpr char kHwp3Signature[] = "HWP Document File V3.00";
constexpr uint8_t kZipSignature[4] = {'P', 'K', 3, 4};
constexpr uint8_t kCfbSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

}  // namespace

const char* HwpFormatName(THwpFormat format) {
  switch (format) {
    case THwpFormat::Hwp3:
      return "hwp3";
    case THwpFormat::Hwp5:
      return "hwp5";
    case THwpFormat::Hwpx:
      return "hwpx";
    case THwpFormat::None:
      break;
  }
  return nullptr;
}

THwpFormat DetectHwpFormat(TStream& stream) {
  uint8_t head[32] = {};
  stream.SetPosition(0);
  const int32_t got = stream.Read(head, sizeof head);
  if (got >= static_cast<int32_t>(sizeof kHwp3Signature - 1) &&
      std::memcmp(head, kHwp3Signature, sizeof kHwp3Signature - 1) == 0)
    return THwpFormat::Hwp3;
  if (got >= 4 && std::memcmp(head, kZipSignature, 4) == 0) return THwpFormat::Hwpx;
  if (got >= 8 && std::memcmp(head, kCfbSignature, 8) == 0) return THwpFormat::Hwp5;
  return THwpFormat::None;
}

THwpFormat DetectHwpFormat(const std::string& fileName) {
  if (!IsExistingFile(fileName)) return THwpFormat::None;
  TFileStream file(fileName, TFileMode::OpenRead);
  return DetectHwpFormat(file);
}

THwpFormat LoadHwpDocument(TStream& stream, TTextSink& sink, const TLoadOptions& options) {
  (void)options;
  stream.SetPosition(0);
  {
    THWPFile3 hwp3;
    if (hwp3.LoadFromStream(stream)) {
      sink.Append(hwp3.Text());
      return THwpFormat::Hwp3;
    }
  }
  stream.SetPosition(0);
  THWPFile5 hwp5;
  hwp5.LoadFromStream(stream, sink);
  return THwpFormat::Hwp5;
}

THwpFormat LoadHwpDocument(const std::string& fileName, TTextSink& sink, const TLoadOptions& options) {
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
