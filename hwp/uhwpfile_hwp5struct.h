// The structure of HWP 5.0 documents: what "/DocInfo" tells the section walk
// (paragraph shapes, styles, embedded items), the summary information
// property set, and the walk that turns a section's records into document
// events (paragraphs, tables, containers, objects) in one pass.
//
// A section's records nest by their level: a paragraph header at level L
// owns the records at L+1 (its text, its controls); a control header at C
// owns the records above C (its list headers, table, shape components); a
// list header at K owns the paragraph headers at K that follow it. The walk
// keeps the open records on a stack and closes them as a record at their
// level or below arrives, so it never looks ahead and never recurses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/lereader.h"
#include "hwp/uhwpfile_events.h"

namespace korvix {

// Record tags of "/DocInfo" and of the section streams that the walk reads.
namespace hwp5tag {
inline constexpr uint32_t kDocumentProperties = 0x10;
inline constexpr uint32_t kBinData = 0x12;
inline constexpr uint32_t kParaShape = 0x19;
inline constexpr uint32_t kStyle = 0x1A;
inline constexpr uint32_t kParaHeader = 0x42;
inline constexpr uint32_t kParaText = 0x43;
inline constexpr uint32_t kCtrlHeader = 0x47;
inline constexpr uint32_t kListHeader = 0x48;
inline constexpr uint32_t kShapeComponent = 0x4C;
inline constexpr uint32_t kTable = 0x4D;
inline constexpr uint32_t kShapePicture = 0x55;
inline constexpr uint32_t kEquationEdit = 0x58;
}  // namespace hwp5tag

// A control's four-character id as the file stores it: a 32-bit
// little-endian value whose highest byte is the first character.
constexpr uint32_t Hwp5ControlId(const char (&id)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(id[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(id[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(id[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(id[3]));
}

// What "/DocInfo" says that the sections refer to. Ids beyond what a
// paragraph or a picture can name are not kept, so the tables stay small
// whatever the stream holds.
struct THwp5DocInfo {
  // False: only the section count is taken (the text needs nothing else).
  bool structure = true;
  // The first document properties record's count; 0 when there is none.
  int sectionCount = 0;
  bool sectionCountSeen = false;
  // By paragraph shape id: the outline level 1..7, 0 for none.
  std::vector<uint8_t> headings;
  // By style id: the style's name (UTF-8; the local name, else the English one).
  std::vector<std::string> styles;
  // By bin data id - 1: an embedded item, or a linked file.
  struct TBinItem {
    uint8_t storage = 0;      // 0 link, 1 embedded, 2 storage
    uint8_t compression = 0;  // 0 as the document, 1 compressed, 2 not
    uint16_t id = 0;          // the stream number ("BIN%04X")
    std::string extension;    // UTF-8
    std::string link;         // a linked file's path (UTF-8)
    std::string name;         // what a picture reports: the item's name, or the link
    std::string mediaType;
  };
  std::vector<TBinItem> binItems;

  // Takes one record of "/DocInfo".
  void Add(uint32_t tag, TByteReader payload);
  // Names every item: "BIN%04X.ext" as the container lists it under
  // "/BinData" (case aside), or the linked path; media types from the
  // extension. binData is the folder's listing.
  void NameBinItems(const std::vector<std::string>& binData);
};

// The media type an item's name suggests ("image/png"); "" when unknown.
std::string_view MediaTypeOfName(std::string_view name);
// The media type the first bytes of an item show; "" when unknown.
std::string_view MediaTypeOfBytes(std::span<const uint8_t> head);

// FILETIME (100 ns since 1601-01-01 UTC) as ISO 8601 UTC
// ("2010-07-02T03:36:13Z"); "" for 0 and for times past year 9999.
std::string FiletimeToIso8601(uint64_t filetime);

// Title, subject, author, keywords, comments, last saved by, created and
// modified from an OLE property set stream (the first property set in it);
// what is missing, empty or malformed is left unset.
void ReadSummaryInformation(std::span<const uint8_t> bytes, TMetadata& metadata);

// The target of a hyperlink field from its control header's payload (after
// the control id: properties, a byte, the command as a counted UTF-16
// string): the command up to its first unescaped ';', with the backslash
// escapes removed ("http\://a.kr;1;0;0;" gives "http://a.kr").
std::string HyperlinkTarget(TByteReader payload);

// Turns one section's records into document events, the records handed over
// one at a time in stream order. Paragraph text is passed on as it is read,
// except the text from a hyperlink field's start until the field's control
// header (which follows the text) names its target; a table's caption
// (stored before the record that gives the table's grid) and whatever
// follows a paragraph still waiting for a link's target are held back in a
// recorder until they can be placed. Structures nest at most
// kMaxNestingDepth deep: deeper ones pass on their paragraphs without
// structure of their own. TOut is the sink's type: the text output's own
// (TTextRender, TEventRecorder: final classes) lets the frequent events
// (text, paragraph begin and end) reach it without a virtual call.
template <typename TOut = TDocumentSink>
class THwp5SectionWalk {
 public:
  THwp5SectionWalk(const THwp5DocInfo& info, TOut& out);
  ~THwp5SectionWalk();
  THwp5SectionWalk(const THwp5SectionWalk&) = delete;
  THwp5SectionWalk& operator=(const THwp5SectionWalk&) = delete;

  void Record(uint32_t tag, uint32_t level, const TByteReader& payload) {
    // Most records (character shapes, line layouts of a paragraph) neither
    // act nor close anything.
    if (!Acts(tag) && (frames_.empty() || level > frames_.back().level)) return;
    Take(tag, level, payload);
  }
  // The section's records have ended: closes everything still open.
  void Finish();
  // Bytes held back (recorders and text waiting for link targets).
  size_t MemoryBytes() const;

 private:
  enum class TKind : uint8_t { Paragraph, Control, List, Shape };
  enum class TRole : uint8_t {
    None,
    // controls
    Table,
    Container,
    Drawing,
    Equation,
    SectionDef,
    // lists
    Cell,
    Caption,
    TextBox,
    MasterPage,
  };
  struct TFrame {
    TKind kind;
    TRole role;
    uint32_t level;
    bool open = false;  // paragraph: begun and not ended
    bool grid = false;  // table: the table has begun
    bool repeatHeader = false;
    bool structure = false;  // counts toward the nesting depth
    int links = -1;          // paragraph: index into links_
    int hold = -1;           // index into holds_: events held back behind this frame
  };
  // Where a paragraph's hyperlink fields stand.
  struct TLinks {
    struct TMark {
      size_t offset;  // in text
      int64_t link;   // the hyperlink's ordinal; -1 for the field's end
    };
    std::u16string text;  // text waiting for targets
    std::vector<TMark> marks;
    std::vector<std::string> targets;  // by ordinal, as the control headers come
    uint32_t starts = 0;               // hyperlink fields begun
    uint32_t depth = 0;                // fields open since the link began (0: no link open)
    bool pending = false;              // text is waiting
    bool open = false;                 // BeginLink passed on, EndLink not yet
  };

  // The tags the walk acts on.
  static constexpr bool Acts(uint32_t tag) {
    constexpr uint32_t kFirst = hwp5tag::kParaHeader;
    constexpr uint64_t kActing =
        uint64_t{1} << (hwp5tag::kParaHeader - kFirst) | uint64_t{1} << (hwp5tag::kParaText - kFirst) |
        uint64_t{1} << (hwp5tag::kCtrlHeader - kFirst) | uint64_t{1} << (hwp5tag::kListHeader - kFirst) |
        uint64_t{1} << (hwp5tag::kShapeComponent - kFirst) | uint64_t{1} << (hwp5tag::kTable - kFirst) |
        uint64_t{1} << (hwp5tag::kShapePicture - kFirst) | uint64_t{1} << (hwp5tag::kEquationEdit - kFirst);
    return tag - kFirst < 64 && ((kActing >> (tag - kFirst)) & 1) != 0;
  }
  void Take(uint32_t tag, uint32_t level, const TByteReader& payload);
  TDocumentSink& Out() { return holds_.empty() ? static_cast<TDocumentSink&>(out_) : *holds_.back(); }
  void TextOut(const char16_t* units, size_t count) {
    if (holds_.empty()) {
      out_.Text(units, count);
    } else {
      holds_.back()->Text(units, count);
    }
  }
  void BeginParagraphOut(const TParagraphInfo& info) {
    if (holds_.empty()) {
      out_.BeginParagraph(info);
    } else {
      holds_.back()->BeginParagraph(info);
    }
  }
  void EndParagraphOut() {
    if (holds_.empty()) {
      out_.EndParagraph();
    } else {
      holds_.back()->EndParagraph();
    }
  }
  static bool Inside(const TFrame& frame, uint32_t tag, uint32_t level);
  static bool Hosts(const TFrame& frame);
  TFrame* Top() { return frames_.empty() ? nullptr : &frames_.back(); }

  void Pop();
  void PrepareBlock();
  void EndOpenParagraph();
  void CloseParagraph(TFrame& paragraph);
  void Resume(size_t index);
  void EndTableEarly(TFrame& table);
  int PushHold();
  std::unique_ptr<TEventRecorder> TakeHold(TFrame& frame);
  bool BeginStructure(TFrame& frame);

  void OpenParagraph(uint32_t level, const TByteReader& payload);
  void ParagraphText(uint32_t level, const TByteReader& payload);
  void OpenControl(uint32_t level, const TByteReader& payload);
  void OpenList(uint32_t level, const TByteReader& payload);
  void TableRecord(const TByteReader& payload);
  void OpenShape(uint32_t level);
  void Picture(const TByteReader& payload);
  void EquationRecord(const TByteReader& payload);

  void PutText(TLinks* links, const uint8_t* bytes, size_t count);
  void PutText(TLinks* links, char16_t unit);
  void LinkTarget(TFrame& paragraph, const TByteReader& payload);
  void FlushLinks(TLinks& links);

  const THwp5DocInfo& info_;
  TOut& out_;
  std::vector<TFrame> frames_;
  std::vector<TLinks> links_;
  std::vector<std::unique_ptr<TEventRecorder>> holds_;
  int openParagraph_ = -1;  // the frame whose paragraph is open in Out()
  int depth_ = 0;           // structures open
  TParagraphInfo paragraph_;
  int paragraphStyle_ = -1;  // the style paragraph_.Style holds
};

class TTextRender;
extern template class THwp5SectionWalk<TDocumentSink>;
extern template class THwp5SectionWalk<TTextRender>;
extern template class THwp5SectionWalk<TEventRecorder>;

}  // namespace korvix
