// Document structure events: every reader reports what it reads, in document
// order, to a TDocumentSink (as a SAX content handler is told of elements).
// The outputs (text, JSON, Markdown, HTML) are sinks of this one stream; no
// output parses a document a second way.
//
// Nesting (TEventChecker enforces it):
//   document  := BeginDocument Metadata? section* EndDocument
//   section   := BeginSection block* EndSection
//   block     := paragraph | table | container | Image | Equation
//   paragraph := BeginParagraph (Text | BeginLink | EndLink)* EndParagraph
//   table     := BeginTable caption? cell* EndTable
//   caption   := BeginContainer(Caption) block* EndContainer
//   cell      := BeginCell block* EndCell
//   container := BeginContainer block* EndContainer
// Links do not nest and end within their paragraph. A table, container or
// object follows the paragraph that anchors it, in the order the text output
// visits them, so the paragraphs walked depth first are the text output's
// paragraphs. A reader that fails raises its error between any two events;
// what was delivered before stays delivered (and may be unbalanced).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvix {

// The formats the loader reads; None when no document was read (a path that
// names no regular file) or the content is of no known format.
enum class THwpFormat { None, Hwp3, Hwp5, Hwpx, Hwpml };

// "hwp3", "hwp5", "hwpx", "hwpml"; nullptr for None.
const char* HwpFormatName(THwpFormat format);

// What the document records about itself; only what it has is set. Texts
// are UTF-8; dates ISO 8601 ("2024-03-05T09:30:00Z" or without the zone
// when the document gives none).
struct TMetadata {
  std::optional<std::string> Title;
  std::optional<std::string> Subject;
  std::optional<std::string> Author;
  std::optional<std::string> Keywords;
  std::optional<std::string> Comments;
  std::optional<std::string> LastSavedBy;
  std::optional<std::string> Created;
  std::optional<std::string> Modified;
  std::optional<std::string> FormatVersion;
  std::optional<int64_t> Sections;
  std::optional<bool> Encrypted;
  std::optional<bool> Distribution;
};

struct TParagraphInfo {
  // Outline level 1..7 from the paragraph's outline or heading shape; 0 none.
  int Heading = 0;
  // The paragraph style's name (UTF-8); empty for none.
  std::string Style;
  // Text of a paragraph that resumes after content nested inside it (HWP 3.0
  // reads cells in the middle of their paragraph): the text output puts no
  // separator before it, so the two parts join as they always did.
  bool Continuation = false;
};

// The grid a table declares (not trusted for allocation: a sink never sizes
// anything from it).
struct TTableInfo {
  uint32_t Rows = 0;
  uint32_t Cols = 0;
};

// A stored cell: 0-based address and spans as the document stores them.
struct TCellInfo {
  uint32_t Row = 0;
  uint32_t Col = 0;
  uint32_t RowSpan = 1;
  uint32_t ColSpan = 1;
  bool Header = false;  // the document marks it a header (repeated title row) cell
};

// MasterPage: the content of a master page where the text output takes it in.
enum class TContainerKind : uint8_t {
  Header,
  Footer,
  Footnote,
  Endnote,
  TextBox,
  Comment,
  Caption,
  MasterPage
};

// "header", "footer", "footnote", "endnote", "textbox", "comment", "caption",
// "masterpage".
const char* ContainerKindName(TContainerKind kind);

struct TContainerInfo {
  TContainerKind Kind = TContainerKind::TextBox;
  // A note's number where the document gives it; 0 for none.
  uint32_t Number = 0;
};

class TDocumentSink {
 public:
  virtual ~TDocumentSink() = default;

  // First, once: the format being read (it decides the text separators).
  virtual void BeginDocument(THwpFormat format) { (void)format; }
  // At most once, before the first section.
  virtual void Metadata(const TMetadata& metadata) { (void)metadata; }
  virtual void BeginSection() {}
  virtual void EndSection() {}

  virtual void BeginParagraph(const TParagraphInfo& info) { (void)info; }
  // The paragraph's own text in pieces: UTF-16, exactly the units the text
  // output gives for it (no separators).
  virtual void Text(const char16_t* units, size_t count) = 0;
  void Text(std::u16string_view units) { Text(units.data(), units.size()); }
  // Around the text of a hyperlink field, inside one paragraph.
  virtual void BeginLink(std::string_view url) { (void)url; }
  virtual void EndLink() {}
  virtual void EndParagraph() {}

  virtual void BeginTable(const TTableInfo& table) { (void)table; }
  virtual void BeginCell(const TCellInfo& cell) { (void)cell; }
  virtual void EndCell() {}
  virtual void EndTable() {}

  virtual void BeginContainer(const TContainerInfo& container) { (void)container; }
  virtual void EndContainer() {}

  // A picture: the name of the embedded item it shows (as the package or
  // container names it) and its media type ("image/png"; empty if unknown).
  virtual void Image(std::string_view name, std::string_view mediaType) {
    (void)name;
    (void)mediaType;
  }
  // An equation: its script text.
  virtual void Equation(std::u16string_view script) { (void)script; }

  // Last, once, after a load that succeeded.
  virtual void EndDocument() {}

  // A hint: about `units` more text units are likely to follow.
  virtual void Reserve(size_t units) { (void)units; }
};

// Keeps events to hand them on later, in order: a section read on a worker
// thread is recorded there and replayed on the delivering thread. Text is
// kept in one buffer; each event takes a few bytes more.
class TEventRecorder final : public TDocumentSink {
 public:
  TEventRecorder();
  ~TEventRecorder() override;

  void BeginDocument(THwpFormat format) override;
  void Metadata(const TMetadata& metadata) override;
  void BeginSection() override;
  void EndSection() override;
  void BeginParagraph(const TParagraphInfo& info) override;
  void Text(const char16_t* units, size_t count) override;
  void BeginLink(std::string_view url) override;
  void EndLink() override;
  void EndParagraph() override;
  void BeginTable(const TTableInfo& table) override;
  void BeginCell(const TCellInfo& cell) override;
  void EndCell() override;
  void EndTable() override;
  void BeginContainer(const TContainerInfo& container) override;
  void EndContainer() override;
  void Image(std::string_view name, std::string_view mediaType) override;
  void Equation(std::u16string_view script) override;
  void EndDocument() override;
  void Reserve(size_t units) override;

  // Hands every recorded event to sink, in order.
  void Replay(TDocumentSink& sink) const;
  // Bytes the recording holds (its buffers' sizes).
  size_t MemoryBytes() const;
  // Text units recorded.
  size_t TextUnits() const { return text_.size(); }
  const std::u16string& RecordedText() const { return text_; }
  bool Empty() const { return ops_.empty(); }
  void Clear();

 private:
  enum class TOp : uint8_t;
  struct TEvent {
    TOp op;
    uint8_t flag;
    uint32_t a;
    uint32_t b;
    uint32_t c;
    uint64_t n;  // text units, or an index into strings_ or metadata_
  };
  void Push(TOp op, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint64_t n = 0, uint8_t flag = 0);
  uint64_t Keep(std::string_view s);

  std::vector<TEvent> ops_;
  std::u16string text_;
  std::vector<std::string> strings_;
  std::vector<TMetadata> metadata_;
  size_t stringBytes_ = 0;
  size_t lastStyle_ = static_cast<size_t>(-1);  // the style the last paragraph kept
};

// Passes every event on to another sink and raises std::logic_error at the
// first event out of its place in the nesting rules above; Finished() tells
// whether everything opened was closed. For tests and fuzzers.
class TEventChecker final : public TDocumentSink {
 public:
  explicit TEventChecker(TDocumentSink* next = nullptr) : next_(next) {}

  void BeginDocument(THwpFormat format) override;
  void Metadata(const TMetadata& metadata) override;
  void BeginSection() override;
  void EndSection() override;
  void BeginParagraph(const TParagraphInfo& info) override;
  void Text(const char16_t* units, size_t count) override;
  void BeginLink(std::string_view url) override;
  void EndLink() override;
  void EndParagraph() override;
  void BeginTable(const TTableInfo& table) override;
  void BeginCell(const TCellInfo& cell) override;
  void EndCell() override;
  void EndTable() override;
  void BeginContainer(const TContainerInfo& container) override;
  void EndContainer() override;
  void Image(std::string_view name, std::string_view mediaType) override;
  void Equation(std::u16string_view script) override;
  void EndDocument() override;

  // The document ended and every structure was closed.
  bool Finished() const { return ended_; }
  // Structures open now (0 between sections).
  size_t Depth() const { return open_.size(); }

 private:
  // Table: no cell yet (a caption may come); Cells: cells have begun.
  enum class TFrame : uint8_t { Document, Section, Paragraph, Link, Table, Cells, Cell, Container, Caption };
  void Require(bool ok, const char* what) const;
  void BeginBlock(const char* what);
  void Pop(TFrame frame, const char* what);
  TFrame Top() const { return open_.empty() ? TFrame::Document : open_.back(); }

  TDocumentSink* next_;
  std::vector<TFrame> open_;
  bool begun_ = false;
  bool ended_ = false;
  bool sectionSeen_ = false;
  bool metadataSeen_ = false;
};

}  // namespace korvix
