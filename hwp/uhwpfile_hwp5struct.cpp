#include "hwp/uhwpfile_hwp5struct.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/limits.h"
#include "base/utf.h"
#include "render/text.h"

namespace korvix {
namespace {

// ---------------------------------------------------------------------------
// Paragraph text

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

constexpr char16_t kFieldStart = 3;
constexpr char16_t kFieldEnd = 4;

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

// Hands count little-endian code units starting at bytes to put(units, n).
template <typename Put>
[[gnu::always_inline]] inline void ForUnits(const uint8_t* bytes, size_t count, Put&& put) {
  if constexpr (std::endian::native == std::endian::little) {
    if ((reinterpret_cast<uintptr_t>(bytes) & 1) == 0) {
      // Records of even size keep text payloads on even addresses.
      put(reinterpret_cast<const char16_t*>(bytes), count);
      return;
    }
  }
  char16_t piece[1024];
  while (count > 0) {
    const size_t n = std::min(count, std::size(piece));
    for (size_t i = 0; i < n; ++i) piece[i] = static_cast<char16_t>(LoadU16LE(bytes + 2 * i));
    put(piece, n);
    bytes += 2 * n;
    count -= n;
  }
}

// A counted UTF-16 string (a 16-bit count, then the units), cut at the
// payload's end.
std::u16string CountedString(TByteReader& reader) {
  uint16_t count = 0;
  if (!reader.ReadU16(count)) return {};
  const size_t units = std::min<size_t>(count, reader.Remaining() / 2);
  std::u16string text(units, u'\0');
  for (size_t i = 0; i < units; ++i) text[i] = static_cast<char16_t>(LoadU16LE(reader.Current() + 2 * i));
  reader.Skip(2 * units);
  return text;
}

// ---------------------------------------------------------------------------
// Property sets

constexpr uint32_t kVtI2 = 0x02;
constexpr uint32_t kVtLpstr = 0x1E;
constexpr uint32_t kVtLpwstr = 0x1F;
constexpr uint32_t kVtFiletime = 0x40;
constexpr uint32_t kCodepageUtf16 = 1200;
constexpr uint32_t kCodepageUtf8 = 65001;

// A property's string value (counted, possibly ending in zeros) as UTF-8; ""
// when it is none or cannot be read.
std::string PropertyString(std::span<const uint8_t> bytes, size_t at, uint32_t codepage) {
  if (at > bytes.size() || bytes.size() - at < 8) return {};
  const uint32_t type = LoadU32LE(bytes.data() + at) & 0xFFFF;
  const uint32_t count = LoadU32LE(bytes.data() + at + 4);
  const size_t start = at + 8;
  const size_t room = bytes.size() - start;
  std::u16string units;
  if (type == kVtLpwstr || (type == kVtLpstr && codepage == kCodepageUtf16)) {
    const size_t n = std::min<size_t>(type == kVtLpwstr ? count : count / 2, room / 2);
    units.resize(n);
    for (size_t i = 0; i < n; ++i) units[i] = static_cast<char16_t>(LoadU16LE(bytes.data() + start + 2 * i));
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    return Utf16ToUtf8(units);
  }
  if (type != kVtLpstr) return {};
  std::string text(reinterpret_cast<const char*>(bytes.data() + start), std::min<size_t>(count, room));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // Other code pages than UTF-8 are taken only when the text is plain ASCII.
  if (codepage != kCodepageUtf8 &&
      std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return {};
  return Utf16ToUtf8(Utf8ToUtf16(text));
}

// ---------------------------------------------------------------------------
// The walk

// Events held back inside one another at most: beyond, a caption is placed
// as the table begins (its grid unknown) and text that waits for a link's
// target is passed on without the link.
constexpr size_t kMaxHolds = 4;

constexpr uint32_t kIdTable = Hwp5ControlId("tbl ");
constexpr uint32_t kIdHeader = Hwp5ControlId("head");
constexpr uint32_t kIdFooter = Hwp5ControlId("foot");
constexpr uint32_t kIdFootnote = Hwp5ControlId("fn  ");
constexpr uint32_t kIdEndnote = Hwp5ControlId("en  ");
constexpr uint32_t kIdComment = Hwp5ControlId("tcmt");
constexpr uint32_t kIdDrawing = Hwp5ControlId("gso ");
constexpr uint32_t kIdEquation = Hwp5ControlId("eqed");
constexpr uint32_t kIdSectionDef = Hwp5ControlId("secd");
constexpr uint32_t kIdHyperlink = Hwp5ControlId("%hlk");

// Paragraph shape: heading kind in bits 23-24 (1: outline), level in 25-27.
constexpr uint32_t kHeadingOutline = 1;
constexpr size_t kParaShapeLevelOffset = 54;
// Table properties: the title row repeats on every page.
constexpr uint32_t kTableRepeatHeader = 1u << 2;
// Cell list properties: a title (header) cell.
constexpr uint32_t kCellHeader = 1u << 18;
// A picture's bin data id in its record.
constexpr size_t kPictureBinDataOffset = 71;

}  // namespace

// ---------------------------------------------------------------------------
// DocInfo

void THwp5DocInfo::Add(uint32_t tag, TByteReader payload) {
  if (!structure && tag != hwp5tag::kDocumentProperties) return;
  switch (tag) {
    case hwp5tag::kDocumentProperties: {
      if (sectionCountSeen) return;
      sectionCountSeen = true;
      // A properties record too short to hold the count gives none.
      uint16_t count = 0;
      sectionCount = payload.ReadU16(count) ? count : 0;
      return;
    }
    case hwp5tag::kParaShape: {
      // Paragraphs name their shape with 16 bits.
      if (headings.size() > 0xFFFF) return;
      // Later versions add the level as 0..9 at the record's end; the
      // properties' 3 bits stop at 7 (and stand for 7 and above).
      const uint8_t* record = payload.Current();
      uint32_t properties = 0;
      uint8_t heading = 0;
      if (payload.ReadU32(properties) && ((properties >> 23) & 3) == kHeadingOutline) {
        uint32_t level = (properties >> 25) & 7;
        if (payload.Size() >= kParaShapeLevelOffset + 4) level = LoadU32LE(record + kParaShapeLevelOffset);
        if (level < 7) heading = static_cast<uint8_t>(level + 1);
      }
      headings.push_back(heading);
      return;
    }
    case hwp5tag::kStyle: {
      // Paragraphs name their style with 8 bits.
      if (styles.size() > 0xFF) return;
      std::u16string name = CountedString(payload);
      if (name.empty()) name = CountedString(payload);
      styles.push_back(Utf16ToUtf8(name));
      return;
    }
    case hwp5tag::kBinData: {
      // Pictures name their item with 16 bits.
      if (binItems.size() >= 0xFFFF) return;
      TBinItem item;
      uint16_t properties = 0;
      payload.ReadU16(properties);
      item.storage = static_cast<uint8_t>(properties & 0xF);
      item.compression = static_cast<uint8_t>((properties >> 4) & 3);
      if (item.storage == 0) {
        std::u16string absolute = CountedString(payload);
        std::u16string relative = CountedString(payload);
        item.link = Utf16ToUtf8(!relative.empty() ? relative : absolute);
      } else {
        payload.ReadU16(item.id);
        if (item.storage == 1) item.extension = Utf16ToUtf8(CountedString(payload));
      }
      binItems.push_back(std::move(item));
      return;
    }
    default:
      return;
  }
}

void THwp5DocInfo::NameBinItems(const std::vector<std::string>& binData) {
  const auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  std::vector<std::string> folded;
  folded.reserve(binData.size());
  for (const std::string& name : binData) folded.push_back(lower(name));
  for (TBinItem& item : binItems) {
    if (item.storage == 0) {
      item.name = item.link;
    } else {
      char stem[16];
      std::snprintf(stem, sizeof stem, "BIN%04X", item.id);
      item.name = stem;
      if (!item.extension.empty()) item.name += "." + item.extension;
      // The container's own spelling where it differs in case only.
      const std::string key = lower(item.name);
      for (size_t i = 0; i < folded.size(); ++i) {
        if (folded[i] == key) {
          item.name = binData[i];
          break;
        }
      }
    }
    item.mediaType = std::string(MediaTypeOfName(item.name));
  }
}

std::string_view MediaTypeOfName(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  struct TType {
    const char* ext;
    const char* type;
  };
  static constexpr TType kTypes[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},   {"jpeg", "image/jpeg"}, {"jpe", "image/jpeg"},
      {"gif", "image/gif"},   {"bmp", "image/bmp"},    {"dib", "image/bmp"},   {"tif", "image/tiff"},
      {"tiff", "image/tiff"}, {"wmf", "image/wmf"},    {"emf", "image/emf"},   {"svg", "image/svg+xml"},
      {"webp", "image/webp"}, {"ico", "image/x-icon"}, {"pcx", "image/x-pcx"},
  };
  for (const TType& t : kTypes)
    if (ext == t.ext) return t.type;
  return {};
}

std::string_view MediaTypeOfBytes(std::span<const uint8_t> head) {
  const auto starts = [&](std::string_view sig, size_t at = 0) {
    return head.size() >= at + sig.size() && std::memcmp(head.data() + at, sig.data(), sig.size()) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("BM")) return "image/bmp";
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return "image/tiff";
  if (starts("\xD7\xCD\xC6\x9A")) return "image/wmf";
  if (starts(std::string_view("\x01\x00\x00\x00", 4)) && starts(" EMF", 40)) return "image/emf";
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  return {};
}

// ---------------------------------------------------------------------------
// Summary information

std::string FiletimeToIso8601(uint64_t filetime) {
  constexpr uint64_t kTicksPerSecond = 10000000;
  constexpr int64_t kUnixEpoch = 11644473600;   // seconds from 1601 to 1970
  constexpr int64_t kYear10000 = 253402300800;  // 10000-01-01 after 1970
  if (filetime == 0) return {};
  const int64_t seconds = static_cast<int64_t>(filetime / kTicksPerSecond) - kUnixEpoch;
  if (seconds >= kYear10000) return {};
  // Days since 1970 to a civil date (proleptic Gregorian).
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  const int64_t rest = seconds - days * 86400;
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char out[160];  // room for any six 64-bit numbers, so no output can be cut
  std::snprintf(out, sizeof out, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day),
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return out;
}

void ReadSummaryInformation(std::span<const uint8_t> bytes, TMetadata& metadata) {
  // Stream header: byte order, version, system, class id, set count, then
  // (format id, offset) per set.
  if (bytes.size() < 48 || LoadU16LE(bytes.data()) != 0xFFFE || LoadU32LE(bytes.data() + 24) == 0) return;
  const size_t set = LoadU32LE(bytes.data() + 44);
  if (set > bytes.size() || bytes.size() - set < 8) return;
  // Set: size, property count, then (id, offset from the set) per property.
  const std::span<const uint8_t> data =
      bytes.subspan(set, std::min<size_t>(LoadU32LE(bytes.data() + set), bytes.size() - set));
  if (data.size() < 8) return;
  const uint32_t count = LoadU32LE(data.data() + 4);
  const size_t listed = std::min<size_t>(count, (data.size() - 8) / 8);
  uint32_t codepage = 0;
  for (size_t i = 0; i < listed; ++i) {
    const uint32_t id = LoadU32LE(data.data() + 8 + 8 * i);
    const size_t at = LoadU32LE(data.data() + 12 + 8 * i);
    if (id == 1 && at <= data.size() && data.size() - at >= 6 &&
        (LoadU32LE(data.data() + at) & 0xFFFF) == kVtI2)
      codepage = LoadU16LE(data.data() + at + 4);
  }
  for (size_t i = 0; i < listed; ++i) {
    const uint32_t id = LoadU32LE(data.data() + 8 + 8 * i);
    const size_t at = LoadU32LE(data.data() + 12 + 8 * i);
    std::optional<std::string>* text = nullptr;
    std::optional<std::string>* time = nullptr;
    switch (id) {
      case 2:
        text = &metadata.Title;
        break;
      case 3:
        text = &metadata.Subject;
        break;
      case 4:
        text = &metadata.Author;
        break;
      case 5:
        text = &metadata.Keywords;
        break;
      case 6:
        text = &metadata.Comments;
        break;
      case 8:
        text = &metadata.LastSavedBy;
        break;
      case 12:
        time = &metadata.Created;
        break;
      case 13:
        time = &metadata.Modified;
        break;
      default:
        break;
    }
    if (text) {
      std::string value = PropertyString(data, at, codepage);
      if (!value.empty()) *text = std::move(value);
    } else if (time && at <= data.size() && data.size() - at >= 12 &&
               (LoadU32LE(data.data() + at) & 0xFFFF) == kVtFiletime) {
      std::string value = FiletimeToIso8601(LoadU64LE(data.data() + at + 4));
      if (!value.empty()) *time = std::move(value);
    }
  }
}

std::string HyperlinkTarget(TByteReader payload) {
  uint32_t properties = 0;
  uint8_t extra = 0;
  if (!payload.ReadU32(properties) || !payload.ReadU8(extra)) return {};
  const std::u16string command = CountedString(payload);
  std::u16string target;
  for (size_t i = 0; i < command.size(); ++i) {
    const char16_t c = command[i];
    if (c == u'\\' && i + 1 < command.size()) {
      target.push_back(command[++i]);
    } else if (c == u';') {
      break;
    } else {
      target.push_back(c);
    }
  }
  return Utf16ToUtf8(target);
}

// ---------------------------------------------------------------------------
// THwp5SectionWalk

template <typename TOut>
THwp5SectionWalk<TOut>::THwp5SectionWalk(const THwp5DocInfo& info, TOut& out) : info_(info), out_(out) {}

template <typename TOut>
THwp5SectionWalk<TOut>::~THwp5SectionWalk() = default;

template <typename TOut>
bool THwp5SectionWalk<TOut>::Inside(const TFrame& frame, uint32_t tag, uint32_t level) {
  if (frame.kind == TKind::List)
    return level > frame.level || (level == frame.level && tag == hwp5tag::kParaHeader);
  return level > frame.level;
}

template <typename TOut>
bool THwp5SectionWalk<TOut>::Hosts(const TFrame& frame) {
  switch (frame.role) {
    case TRole::Cell:
    case TRole::Caption:
    case TRole::TextBox:
    case TRole::MasterPage:
      return true;
    case TRole::Container:
      return frame.kind == TKind::Control;
    default:
      return false;
  }
}

template <typename TOut>
void THwp5SectionWalk<TOut>::Take(uint32_t tag, uint32_t level, const TByteReader& payload) {
  while (!frames_.empty() && !Inside(frames_.back(), tag, level)) Pop();
  switch (tag) {
    case hwp5tag::kParaHeader:
      OpenParagraph(level, payload);
      break;
    case hwp5tag::kParaText:
      ParagraphText(level, payload);
      break;
    case hwp5tag::kCtrlHeader:
      OpenControl(level, payload);
      break;
    case hwp5tag::kListHeader:
      OpenList(level, payload);
      break;
    case hwp5tag::kTable:
      TableRecord(payload);
      break;
    case hwp5tag::kShapeComponent:
      OpenShape(level);
      break;
    case hwp5tag::kShapePicture:
      Picture(payload);
      break;
    case hwp5tag::kEquationEdit:
      EquationRecord(payload);
      break;
    default:
      break;
  }
}

template <typename TOut>
void THwp5SectionWalk<TOut>::Finish() {
  while (!frames_.empty()) Pop();
}

template <typename TOut>
size_t THwp5SectionWalk<TOut>::MemoryBytes() const {
  size_t bytes = 0;
  for (const auto& hold : holds_) bytes += hold->MemoryBytes();
  for (const TLinks& links : links_) bytes += links.text.capacity() * sizeof(char16_t);
  return bytes;
}

// ---- holding events back

template <typename TOut>
int THwp5SectionWalk<TOut>::PushHold() {
  holds_.push_back(std::make_unique<TEventRecorder>());
  return static_cast<int>(holds_.size()) - 1;
}

// The frame's hold, taken off the top (what is held lies above everything the
// frame's own events are written after).
template <typename TOut>
std::unique_ptr<TEventRecorder> THwp5SectionWalk<TOut>::TakeHold(TFrame& frame) {
  std::unique_ptr<TEventRecorder> hold = std::move(holds_.back());
  holds_.pop_back();
  frame.hold = -1;
  return hold;
}

// ---- placing blocks

// Counts a structure the frame opens; false (and nothing counted) past the
// nesting bound.
template <typename TOut>
bool THwp5SectionWalk<TOut>::BeginStructure(TFrame& frame) {
  if (depth_ >= kMaxNestingDepth) return false;
  ++depth_;
  frame.structure = true;
  return true;
}

// Before a block: the open paragraph ends (or waits, holding back what
// follows, for its links' targets), and a table outside its cells, which
// takes no blocks, ends there.
template <typename TOut>
void THwp5SectionWalk<TOut>::PrepareBlock() {
  // Usually nothing is open and the block goes where the last one went.
  if (openParagraph_ < 0 && (frames_.empty() || Hosts(frames_.back()))) return;
  EndOpenParagraph();
  for (size_t i = frames_.size(); i-- > 0;) {
    TFrame& frame = frames_[i];
    if (Hosts(frame)) return;
    if (frame.kind == TKind::Control && frame.role == TRole::Table) EndTableEarly(frame);
  }
}

template <typename TOut>
void THwp5SectionWalk<TOut>::EndOpenParagraph() {
  if (openParagraph_ < 0) return;
  TFrame& paragraph = frames_[static_cast<size_t>(openParagraph_)];
  openParagraph_ = -1;
  if (paragraph.links >= 0 && links_[static_cast<size_t>(paragraph.links)].pending &&
      holds_.size() < kMaxHolds) {
    paragraph.hold = PushHold();
    return;
  }
  CloseParagraph(paragraph);
}

// Passes on what the paragraph still holds and ends it, in Out().
template <typename TOut>
void THwp5SectionWalk<TOut>::CloseParagraph(TFrame& paragraph) {
  if (paragraph.links >= 0) {
    TLinks& links = links_[static_cast<size_t>(paragraph.links)];
    FlushLinks(links);
    if (links.open) {
      Out().EndLink();
      links.open = false;
    }
  }
  EndParagraphOut();
  paragraph.open = false;
}

// A paragraph waiting with events held behind it: it ends, then the held
// events follow.
template <typename TOut>
void THwp5SectionWalk<TOut>::Resume(size_t index) {
  TFrame& paragraph = frames_[index];
  std::unique_ptr<TEventRecorder> hold = TakeHold(paragraph);
  CloseParagraph(paragraph);
  hold->Replay(Out());
}

template <typename TOut>
void THwp5SectionWalk<TOut>::EndTableEarly(TFrame& table) {
  if (table.hold >= 0) {
    std::unique_ptr<TEventRecorder> caption = TakeHold(table);
    Out().BeginTable({});
    caption->Replay(Out());
  } else if (!table.grid) {
    Out().BeginTable({});
  }
  Out().EndTable();
  table.role = TRole::None;
  if (table.structure) {
    table.structure = false;
    --depth_;
  }
}

template <typename TOut>
void THwp5SectionWalk<TOut>::Pop() {
  TFrame& frame = frames_.back();
  if (frame.kind == TKind::Paragraph && frame.hold < 0 && frame.links < 0) {
    // A paragraph without links, the most frequent frame by far.
    if (frame.open) {
      EndParagraphOut();
      openParagraph_ = -1;
    }
    frames_.pop_back();
    return;
  }
  switch (frame.kind) {
    case TKind::Paragraph:
      if (frame.hold >= 0) {
        Resume(frames_.size() - 1);
      } else if (frame.open) {
        CloseParagraph(frame);
        openParagraph_ = -1;
      }
      if (frame.links >= 0) links_.pop_back();
      break;
    case TKind::Control:
      if (frame.role == TRole::Table) {
        EndTableEarly(frame);
      } else if (frame.role == TRole::Container) {
        Out().EndContainer();
      }
      break;
    case TKind::List:
      if (frame.role == TRole::Cell) {
        Out().EndCell();
      } else if (Hosts(frame)) {
        Out().EndContainer();
      }
      break;
    case TKind::Shape:
      break;
  }
  if (frame.structure) --depth_;
  frames_.pop_back();
}

// ---- records

template <typename TOut>
void THwp5SectionWalk<TOut>::OpenParagraph(uint32_t level, const TByteReader& payload) {
  PrepareBlock();
  // Header: character count, control mask, paragraph shape (16 bits), style (8 bits), ...
  const uint8_t* p = payload.Current();
  const size_t size = payload.Remaining();
  paragraph_.Heading = 0;
  paragraph_.Continuation = false;
  int style = -1;
  if (size >= 10) {
    const uint16_t shape = LoadU16LE(p + 8);
    if (shape < info_.headings.size()) paragraph_.Heading = info_.headings[shape];
  }
  if (size >= 11 && p[10] < info_.styles.size()) style = p[10];
  if (style != paragraphStyle_) {
    if (style < 0) {
      paragraph_.Style.clear();
    } else {
      paragraph_.Style = info_.styles[static_cast<size_t>(style)];
    }
    paragraphStyle_ = style;
  }
  BeginParagraphOut(paragraph_);
  frames_.push_back({TKind::Paragraph, TRole::None, level});
  frames_.back().open = true;
  openParagraph_ = static_cast<int>(frames_.size()) - 1;
}

template <typename TOut>
void THwp5SectionWalk<TOut>::ParagraphText(uint32_t level, const TByteReader& payload) {
  TFrame* top = Top();
  if (top == nullptr || top->kind != TKind::Paragraph) {
    // Text outside any paragraph header continues whatever precedes it, as
    // the text output has always joined it.
    PrepareBlock();
    frames_.push_back({TKind::Paragraph, TRole::None, level > 0 ? level - 1 : 0});
    top = &frames_.back();
  } else if (top->hold >= 0) {
    Resume(frames_.size() - 1);
  }
  if (!top->open) {
    if (top->links >= 0) links_[static_cast<size_t>(top->links)].depth = 0;
    PrepareBlock();
    TParagraphInfo continuation;
    continuation.Continuation = true;
    Out().BeginParagraph(continuation);
    top->open = true;
    openParagraph_ = static_cast<int>(frames_.size()) - 1;
  }

  // Whole code units of the payload; runs of ordinary units are passed on at
  // once, controls act by the table. An odd last byte, and the part of an
  // eight-unit control cut off by the payload's end, are dropped: nothing is
  // ever read beyond the payload.
  const size_t index = frames_.size() - 1;
  const uint8_t* bytes = payload.Current();
  const size_t units = payload.Remaining() / 2;
  TLinks* links = top->links >= 0 ? &links_[static_cast<size_t>(top->links)] : nullptr;
  // Text goes straight out while no link's target is awaited.
  bool direct = links == nullptr || !links->pending;
  size_t i = 0;
  while (i < units) {
    const size_t run = OrdinaryRun(bytes + 2 * i, units - i);
    if (run > 0) {
      if (direct) {
        ForUnits(bytes + 2 * i, run, [&](const char16_t* text, size_t n) { TextOut(text, n); });
      } else {
        PutText(links, bytes + 2 * i, run);
      }
    }
    i += run;
    if (i >= units) break;
    const char16_t code = static_cast<char16_t>(LoadU16LE(bytes + 2 * i));
    const TControl& control = kControls[code];
    if (code == kFieldStart) {
      const bool hyperlink = units - i >= 3 && LoadU32LE(bytes + 2 * (i + 1)) == kIdHyperlink;
      if (hyperlink && links == nullptr) {
        TFrame& paragraph = frames_[index];
        paragraph.links = static_cast<int>(links_.size());
        links_.emplace_back();
        links = &links_.back();
      }
      if (links != nullptr) {
        if (links->depth > 0) {
          ++links->depth;  // a field inside the link
          if (hyperlink) ++links->starts;
        } else if (hyperlink) {
          links->pending = true;
          links->marks.push_back({links->text.size(), static_cast<int64_t>(links->starts++)});
          links->depth = 1;
          direct = false;
        }
      }
    } else if (code == kFieldEnd && links != nullptr && links->depth > 0 && --links->depth == 0) {
      if (links->pending) {
        links->marks.push_back({links->text.size(), -1});
      } else if (links->open) {
        Out().EndLink();
        links->open = false;
      }
    }
    if (control.output != 0) {
      if (direct) {
        TextOut(&control.output, 1);
      } else {
        PutText(links, control.output);
      }
    }
    i += control.units < units - i ? control.units : units - i;
  }
}

template <typename TOut>
void THwp5SectionWalk<TOut>::PutText(TLinks* links, const uint8_t* bytes, size_t count) {
  if (links != nullptr && links->pending) {
    ForUnits(bytes, count, [&](const char16_t* units, size_t n) { links->text.append(units, n); });
  } else {
    ForUnits(bytes, count, [&](const char16_t* units, size_t n) { TextOut(units, n); });
  }
}

template <typename TOut>
void THwp5SectionWalk<TOut>::PutText(TLinks* links, char16_t unit) {
  if (links != nullptr && links->pending) {
    links->text.push_back(unit);
  } else {
    TextOut(&unit, 1);
  }
}

// The pending text, with the links whose targets are known.
template <typename TOut>
void THwp5SectionWalk<TOut>::FlushLinks(TLinks& links) {
  if (!links.pending) return;
  TDocumentSink& out = Out();
  size_t at = 0;
  for (const auto& mark : links.marks) {
    if (mark.offset > at) out.Text(links.text.data() + at, mark.offset - at);
    at = mark.offset;
    if (mark.link >= 0) {
      if (static_cast<size_t>(mark.link) < links.targets.size() && !links.open) {
        out.BeginLink(links.targets[static_cast<size_t>(mark.link)]);
        links.open = true;
      }
    } else if (links.open) {
      out.EndLink();
      links.open = false;
    }
  }
  if (links.text.size() > at) out.Text(links.text.data() + at, links.text.size() - at);
  links.text.clear();
  links.marks.clear();
  links.pending = false;
}

template <typename TOut>
void THwp5SectionWalk<TOut>::LinkTarget(TFrame& paragraph, const TByteReader& payload) {
  if (paragraph.links < 0) return;
  TLinks& links = links_[static_cast<size_t>(paragraph.links)];
  links.targets.push_back(HyperlinkTarget(payload));
  if (!links.pending || links.targets.size() < links.starts) return;
  const size_t index = static_cast<size_t>(&paragraph - frames_.data());
  if (paragraph.hold >= 0) {
    Resume(index);
  } else if (paragraph.open) {
    FlushLinks(links);
  }
}

template <typename TOut>
void THwp5SectionWalk<TOut>::OpenControl(uint32_t level, const TByteReader& payload) {
  TByteReader reader = payload;
  uint32_t id = 0;
  reader.ReadU32(id);
  TFrame frame{TKind::Control, TRole::None, level};
  TFrame* parent = Top();
  switch (id) {
    case kIdTable:
      if (depth_ < kMaxNestingDepth) {
        PrepareBlock();
        BeginStructure(frame);
        frame.role = TRole::Table;
      }
      break;
    case kIdHeader:
    case kIdFooter:
    case kIdFootnote:
    case kIdEndnote:
    case kIdComment:
      if (depth_ < kMaxNestingDepth) {
        TContainerInfo container;
        container.Kind = id == kIdHeader     ? TContainerKind::Header
                         : id == kIdFooter   ? TContainerKind::Footer
                         : id == kIdFootnote ? TContainerKind::Footnote
                         : id == kIdEndnote  ? TContainerKind::Endnote
                                             : TContainerKind::Comment;
        uint32_t number = 0;
        if ((id == kIdFootnote || id == kIdEndnote) && reader.ReadU32(number)) container.Number = number;
        PrepareBlock();
        BeginStructure(frame);
        Out().BeginContainer(container);
        frame.role = TRole::Container;
      }
      break;
    case kIdDrawing:
      frame.role = TRole::Drawing;
      break;
    case kIdEquation:
      frame.role = TRole::Equation;
      break;
    case kIdSectionDef:
      frame.role = TRole::SectionDef;
      break;
    case kIdHyperlink:
      if (parent != nullptr && parent->kind == TKind::Paragraph) LinkTarget(*parent, reader);
      break;
    default:
      break;
  }
  frames_.push_back(frame);
}

template <typename TOut>
void THwp5SectionWalk<TOut>::OpenList(uint32_t level, const TByteReader& payload) {
  TFrame frame{TKind::List, TRole::None, level};
  TFrame* parent = Top();
  if (parent != nullptr && parent->kind == TKind::Control && parent->role == TRole::Table && parent->grid) {
    // Cell: list header (paragraph count, 16 bits, properties), then column,
    // row, column span, row span (16 bits each).
    const uint8_t* p = payload.Current();
    const size_t size = payload.Remaining();
    const auto u16 = [&](size_t at) -> uint32_t { return size >= at + 2 ? LoadU16LE(p + at) : 0; };
    const uint32_t properties = size >= 8 ? LoadU32LE(p + 4) : 0;
    TCellInfo cell;
    cell.Col = u16(8);
    cell.Row = u16(10);
    cell.ColSpan = std::max<uint32_t>(1, u16(12));
    cell.RowSpan = std::max<uint32_t>(1, u16(14));
    cell.Header = parent->repeatHeader && (properties & kCellHeader) != 0;
    Out().BeginCell(cell);
    frame.role = TRole::Cell;
    frames_.push_back(frame);
    return;
  }
  TRole role = TRole::None;
  if (parent != nullptr && parent->kind == TKind::Control) {
    switch (parent->role) {
      case TRole::Table:
      case TRole::Drawing:
      case TRole::Equation:
        role = TRole::Caption;
        break;
      case TRole::SectionDef:
        role = TRole::MasterPage;
        break;
      default:
        break;
    }
  } else if (parent != nullptr && parent->kind == TKind::Shape) {
    role = TRole::TextBox;
  }
  if (role == TRole::None || depth_ >= kMaxNestingDepth) {
    frames_.push_back(frame);
    return;
  }
  if (parent->role == TRole::Table) {
    // A table's caption comes before the record that gives its grid: it is
    // held back until the table can begin.
    if (parent->hold < 0) {
      if (holds_.size() < kMaxHolds) {
        parent->hold = PushHold();
      } else {
        Out().BeginTable({});
        parent->grid = true;
      }
    }
  } else {
    PrepareBlock();
  }
  BeginStructure(frame);
  TContainerInfo container;
  container.Kind = role == TRole::Caption   ? TContainerKind::Caption
                   : role == TRole::TextBox ? TContainerKind::TextBox
                                            : TContainerKind::MasterPage;
  Out().BeginContainer(container);
  frame.role = role;
  frames_.push_back(frame);
}

template <typename TOut>
void THwp5SectionWalk<TOut>::TableRecord(const TByteReader& payload) {
  TFrame* table = Top();
  if (table == nullptr || table->kind != TKind::Control || table->role != TRole::Table || table->grid) return;
  // Properties (32 bits), rows, columns (16 bits each).
  TByteReader reader = payload;
  uint32_t properties = 0;
  uint16_t rows = 0;
  uint16_t cols = 0;
  reader.ReadU32(properties);
  reader.ReadU16(rows);
  reader.ReadU16(cols);
  table->grid = true;
  table->repeatHeader = (properties & kTableRepeatHeader) != 0;
  if (table->hold >= 0) {
    std::unique_ptr<TEventRecorder> caption = TakeHold(*table);
    Out().BeginTable({rows, cols});
    caption->Replay(Out());
  } else {
    Out().BeginTable({rows, cols});
  }
}

template <typename TOut>
void THwp5SectionWalk<TOut>::OpenShape(uint32_t level) {
  const TFrame* parent = Top();
  if (parent == nullptr ||
      !(parent->kind == TKind::Shape || (parent->kind == TKind::Control && parent->role == TRole::Drawing)))
    return;
  frames_.push_back({TKind::Shape, TRole::None, level});
}

template <typename TOut>
void THwp5SectionWalk<TOut>::Picture(const TByteReader& payload) {
  const TFrame* parent = Top();
  if (parent == nullptr || parent->kind != TKind::Shape) return;
  std::string_view name;
  std::string_view mediaType;
  if (payload.Remaining() >= kPictureBinDataOffset + 2) {
    const uint16_t id = LoadU16LE(payload.Current() + kPictureBinDataOffset);
    if (id >= 1 && id <= info_.binItems.size()) {
      const THwp5DocInfo::TBinItem& item = info_.binItems[id - 1];
      name = item.name;
      mediaType = item.mediaType;
    }
  }
  PrepareBlock();
  Out().Image(name, mediaType);
}

template <typename TOut>
void THwp5SectionWalk<TOut>::EquationRecord(const TByteReader& payload) {
  const TFrame* parent = Top();
  if (parent == nullptr || parent->kind != TKind::Control || parent->role != TRole::Equation) return;
  // Properties (32 bits), then the script as a counted string.
  TByteReader reader = payload;
  uint32_t properties = 0;
  reader.ReadU32(properties);
  const std::u16string script = CountedString(reader);
  PrepareBlock();
  Out().Equation(script);
}

template class THwp5SectionWalk<TDocumentSink>;
template class THwp5SectionWalk<TTextRender>;
template class THwp5SectionWalk<TEventRecorder>;

}  // namespace korvix
