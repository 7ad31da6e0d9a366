#include "hwp/uhwpfile_hwp5.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "base/exception.h"
#include "base/lereader.h"
#include "base/limits.h"
#include "hwp/uhwpfile_inflate.h"
#include "hwp/uhwpfile_records.h"
#include "hwp/uhwpfile_viewtext.h"
#include "storage/uvirtuallayer_ole.h"
#include "storage/uvirtuallayer_stream.h"

namespace korvix {
namespace {

constexpr const char* kFileHeaderPath = "/FileHeader";
constexpr const char* kDocInfoPath = "/DocInfo";
constexpr const char* kSectionPathPrefix = "/BodyText/Section";
constexpr const char* kViewTextPathPrefix = "/ViewText/Section";

constexpr char kSignature[18] = "HWP Document File";  // 17 characters and the zero byte
constexpr size_t kFlagsOffset = 36;
constexpr uint32_t kFlagCompressed = 1u << 0;
constexpr uint32_t kFlagProtected = 1u << 1;
constexpr uint32_t kFlagDistribution = 1u << 2;

// Control characters 0x00..0x1F: how many code units each occupies and what it
// puts into the text (0 for nothing).
struct TControl {
  uint8_t units;
  char16_t output;
};

constexpr std::array<TControl, 32> MakeControlTable() {
  std::array<TControl, 32> table{};
  for (auto& entry : table) entry = {8, 0};  // 1..8, 11, 12, 14..23
  for (int c : {0, 10, 13, 25, 26, 27, 28, 29}) table[c] = {1, 0};
  table[24] = {1, u'-'};
  table[30] = {1, u' '};
  table[31] = {1, u' '};
  table[9] = {8, u'\t'};
  return table;
}
constexpr std::array<TControl, 32> kControls = MakeControlTable();

void CheckTextRoom(const std::u16string& out, size_t more) {
  if (more > static_cast<size_t>(kMaxTextUnits) - out.size()) throw Exception(kTextTooLarge);
}

// Appends count little-endian code units starting at bytes.
void AppendUnits(std::u16string& out, const uint8_t* bytes, size_t count) {
  CheckTextRoom(out, count);
  if constexpr (std::endian::native == std::endian::little) {
    if ((reinterpret_cast<uintptr_t>(bytes) & 1) == 0) {
      // Records of even size keep text payloads on even addresses.
      out.append(reinterpret_cast<const char16_t*>(bytes), count);
      return;
    }
  }
  const size_t old = out.size();
  out.resize(old + count);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data() + old, bytes, count * 2);
  } else {
    for (size_t i = 0; i < count; ++i) out[old + i] = static_cast<char16_t>(LoadU16LE(bytes + 2 * i));
  }
}

void AppendUnit(std::u16string& out, char16_t unit) {
  CheckTextRoom(out, 1);
  out.push_back(unit);
}

// Number of units from bytes[0] on (at most count) before the first control
// unit (0x0000..0x001F). A unit is a control exactly when its bits 5..15 are
// all zero; eight units are tested at once.
size_t OrdinaryRun(const uint8_t* bytes, size_t count) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFFE0));
  const __m128i zero = _mm_setzero_si128();
  while (i + 8 <= count) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i));
    const int controls = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, high), zero));
    if (controls != 0) return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(controls))) / 2;
    i += 8;
  }
#endif
  while (i < count && (LoadU16LE(bytes + 2 * i) & 0xFFE0) != 0) ++i;
  return i;
}

// Paragraph text: whole code units of the payload; runs of ordinary units are
// copied at once, controls act by the table. An odd last byte, and the part of
// an eight-unit control cut off by the payload's end, are dropped: nothing is
// ever read beyond the payload.
void AppendParagraphText(const TByteReader& payload, std::u16string& out) {
  const uint8_t* bytes = payload.Current();
  const size_t units = payload.Remaining() / 2;
  size_t i = 0;
  while (i < units) {
    const size_t run = OrdinaryRun(bytes + 2 * i, units - i);
    if (run > 0) AppendUnits(out, bytes + 2 * i, run);
    i += run;
    if (i >= units) break;
    const TControl& control = kControls[LoadU16LE(bytes + 2 * i)];
    if (control.output != 0) AppendUnit(out, control.output);
    i += control.units < units - i ? control.units : units - i;
  }
}

// A large text buffer is written from start to end once; on Linux, asking for
// huge pages for it spares most of the page faults. Only advice: pages are
// still taken as they are written.
void AdviseHugePages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (bytes < 4 * kHuge) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// The names of the items in a folder of the layer (empty when it is none).
std::unordered_set<std::string> FolderNames(TVirtualLayer& layer, const std::string& folder) {
  std::unordered_set<std::string> names;
  const auto list = layer.FindList(folder, "*");
  for (size_t i = 0; i < list->Count(); ++i) names.insert((*list)[i].Name);
  return names;
}

std::string SectionPath(int number) { return kSectionPathPrefix + std::to_string(number); }

std::string ViewTextPath(int number) { return kViewTextPathPrefix + std::to_string(number); }

void AppendLineBreak(std::u16string& out) {
  CheckTextRoom(out, 2);
  out.append(u"\r\n");
}

}  // namespace

THWPFile5::THWPFile5() { std::memset(Header, 0, sizeof Header); }

THWPFile5::~THWPFile5() = default;

bool THWPFile5::IsCompressed() const { return (LoadU32LE(Header + kFlagsOffset) & kFlagCompressed) != 0; }

bool THWPFile5::IsProtected() const { return (LoadU32LE(Header + kFlagsOffset) & kFlagProtected) != 0; }

bool THWPFile5::IsDistribution() const { return (LoadU32LE(Header + kFlagsOffset) & kFlagDistribution) != 0; }

bool THWPFile5::LoadFromFile(const std::string& fileName) {
  text_.clear();
  std::memset(Header, 0, sizeof Header);
  SectionData_.Clear();
  DocInfoData_.Clear();
  if (!IsExistingFile(fileName)) return false;
  TFileStream file(fileName, TFileMode::OpenRead);
  return LoadFromStream(file);
}

bool THWPFile5::LoadFromStream(TStream& stream) {
  text_.clear();
  std::memset(Header, 0, sizeof Header);
  SectionData_.Clear();
  DocInfoData_.Clear();

  TVirtualLayer_OLE layer(&stream);
  layer.Initialize();

  ReadHeader(layer);
  if (IsProtected()) throw EProtectedFile(kProtectedFile);

  int count = 0;
  if (layer.FileExists(kDocInfoPath) && DecodeStream(layer, kDocInfoPath, DocInfoData_)) {
    count = ReadSectionCount();
  }
  DocInfoData_.Clear();

  // Section 0 always, then up to the count; a missing stream is skipped.
  // The numbers present are gathered first: their count helps foresee the
  // text's size (ReserveText).
  const int sections = count > 1 ? count : 1;
  // One listing per folder answers for every number: FileExists lists the
  // folder on each call, and a count of 65535 over a folder of a few hundred
  // entries took seconds.
  // Kept input: fuzz/regressions/loadhwp/hwp5-section-count-65535-over-a-wide-bodytext
  const std::unordered_set<std::string> bodyText = FolderNames(layer, "/BodyText/");
  const std::unordered_set<std::string> viewText =
      IsDistribution() ? FolderNames(layer, "/ViewText/") : std::unordered_set<std::string>();
  std::vector<int> present;
  for (int i = 0; i < sections; ++i) {
    // A distribution document's section may live in ViewText only.
    const std::string name = "Section" + std::to_string(i);
    if (bodyText.count(name) || viewText.count(name)) present.push_back(i);
  }

  int64_t decodedSoFar = 0;
  size_t done = 0;
  for (int i : present) {
    ++done;
    // A distribution document's section is read from ViewText when it decodes;
    // otherwise from BodyText as for any document.
    const std::string name = "Section" + std::to_string(i);
    if (!viewText.count(name) || !DecodeViewText(layer, i)) {
      if (!bodyText.count(name) || !DecodeStream(layer, SectionPath(i), SectionData_)) continue;
    }
    decodedSoFar += SectionData_.GetSize();
    ReserveText(SectionData_.GetSize(), decodedSoFar, done, present.size());
    if (!text_.empty()) AppendLineBreak(text_);
    AppendSectionText(text_);
    // Emptied, but its memory is kept for the next section.
    SectionData_.SetSize(0);
    SectionData_.SetPosition(0);
  }
  SectionData_.Clear();
  return true;
}

// Text grows by at most half a unit per decoded byte. Growing it step by step
// would copy it again and again and, late in a large document, hold the old
// and the new copy at once; so when a section may not fit, room is reserved
// for the whole document at once, foreseen from the decoded size per section
// so far. Reserved room is address space only; memory is taken as the text is
// written. A poor forecast only means another reservation.
void THWPFile5::ReserveText(int64_t sectionBytes, int64_t decodedSoFar, size_t sectionsDone,
                            size_t sectionsTotal) {
  const auto limit = static_cast<size_t>(kMaxTextUnits);
  const size_t need = std::min(limit, text_.size() + 2 + static_cast<size_t>(sectionBytes / 2));
  if (need <= text_.capacity()) return;
  size_t forecast = need;
  if (sectionsDone > 0 && sectionsTotal > sectionsDone) {
    const double decodedTotal = static_cast<double>(decodedSoFar) * static_cast<double>(sectionsTotal) /
                                static_cast<double>(sectionsDone);
    const double units = std::min(static_cast<double>(limit), decodedTotal / 2 * 1.05 + 64);
    forecast = std::max(forecast, static_cast<size_t>(units));
  }
  // Never less than the usual doubling, so that a poor forecast cannot make
  // the reservations quadratic.
  forecast = std::min(limit, std::max(forecast, text_.capacity() * 2));
  try {
    text_.reserve(forecast);
  } catch (const std::bad_alloc&) {
    // The forecast is a speed-up only; where the address space cannot be had,
    // take just what this section needs.
    text_.reserve(need);
  }
  AdviseHugePages(text_.data(), text_.capacity() * sizeof(char16_t));
}

void THWPFile5::ReadHeader(TVirtualLayer_OLE& layer) {
  if (!layer.FileExists(kFileHeaderPath)) throw Exception(kBadFile);
  std::unique_ptr<TVirtualLayer_Stream> stream = layer.CreateStream(kFileHeaderPath, kOpenRead);
  // A header the layer lists but cannot open is as good as none.
  if (!stream) throw Exception(kBadFile);
  if (stream->Read(Header, sizeof Header) < static_cast<int32_t>(sizeof Header)) throw Exception(kReadError);
  if (std::memcmp(Header, kSignature, sizeof kSignature) != 0) throw Exception(kBadHeader);
}

bool THWPFile5::DecodeStream(TVirtualLayer_OLE& layer, const std::string& path, TMemoryStream& buffer) {
  std::unique_ptr<TVirtualLayer_Stream> stream = layer.CreateStream(path, kOpenRead);
  // Listed but not openable: treated like a missing stream.
  if (!stream) return false;
  buffer.SetSize(0);
  buffer.SetPosition(0);
  if (IsCompressed()) {
    InflateStream(*stream, buffer);
  } else {
    if (stream->GetSize() > kMaxDecodedBytes) throw Exception(kDecodedTooLarge);
    buffer.CopyFrom(*stream, 0);
  }
  return true;
}

bool THWPFile5::DecodeViewText(TVirtualLayer_OLE& layer, int number) {
  if (!IsDistribution()) return false;
  // The caller has seen the name listed.
  const std::string path = ViewTextPath(number);
  std::unique_ptr<TVirtualLayer_Stream> stream = layer.CreateStream(path, kOpenRead);
  if (!stream) return false;
  return DecodeViewTextSection(*stream, IsCompressed(), SectionData_);
}

int THWPFile5::ReadSectionCount() {
  DocInfoData_.SetPosition(0);
  TByteReader reader(DocInfoData_.Bytes());
  TRecord record;
  while (NextRecord(reader, record)) {
    if (record.tag == kTagDocumentProperties) {
      uint16_t count = 0;
      // A properties record too short to hold the count gives none.
      return record.payload.ReadU16(count) ? count : 0;
    }
  }
  return 0;
}

std::u16string THWPFile5::ReadSectionText() {
  std::u16string result;
  AppendSectionText(result);
  return result;
}

void THWPFile5::AppendSectionText(std::u16string& out) {
  SectionData_.SetPosition(0);
  const size_t start = out.size();
  TByteReader reader(SectionData_.Bytes());
  TRecord record;
  while (NextRecord(reader, record)) {
    if (record.tag == kTagParaText) {
      AppendParagraphText(record.payload, out);
    } else if (record.tag == kTagParaHeader) {
      if (out.size() > start) AppendLineBreak(out);
    }
  }
  SectionData_.SetPosition(SectionData_.GetSize());
}

}  // namespace korvix
