// The JSON document model (docs/document.schema.json) from the structure
// events, in two steps: TModelWriter turns the events into a stream of JSON
// values (TModelSink) as they arrive; the JSON output writes that stream as
// compact text, the Python module builds its objects from the same stream, so
// both give the same model by construction.
//
//   {"format": F, "metadata": {...}, "sections": [{"blocks": [BLOCK, ...]}, ...]}
//
// What the writer decides beyond the events:
// - A cell address outside its table's declared grid is clipped to the last
//   row or column, a span past the edge to the edge. A table that declares no
//   rows (or no columns) gets the rows (columns) its cells need: then "rows"
//   and "cols" follow "cells", since they are known only at the table's end.
// - A heading level above 7 is written as 7; a "created" or "modified" date
//   that is not ISO 8601 is left out.
// - Link offsets count code points of the paragraph's text, an unpaired
//   surrogate (U+FFFD in the output) as one.
// - An event out of its place in the nesting rules raises std::logic_error
//   before anything of it is written, so Abort can still close the output.
// - Abort(message) closes every open structure and adds "error": message at
//   the top level; the output stays one valid document.
// It holds the open structures (a few bytes each) and the links of the open
// paragraph, never text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hwp/uhwpfile_events.h"

namespace korvix {

// A JSON value stream. Keys are ASCII without characters that need escaping;
// String() gets valid UTF-8; a string given in UTF-16 pieces may have a
// surrogate pair split between two pieces, and an unpaired surrogate stands
// for U+FFFD.
class TModelSink {
 public:
  virtual ~TModelSink() = default;
  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  virtual void Key(std::string_view key) = 0;
  virtual void String(std::string_view utf8) = 0;
  virtual void BeginString() = 0;
  virtual void StringPiece(const char16_t* units, size_t count) = 0;
  virtual void EndString() = 0;
  virtual void Int(int64_t value) = 0;
  virtual void Bool(bool value) = 0;
};

// The model's values of a document's events.
class TModelWriter final : public TDocumentSink {
 public:
  explicit TModelWriter(TModelSink& out) : out_(out) {}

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

  // Closes whatever is still open (nothing after EndDocument); a document
  // without any event becomes an empty one.
  void Finish();
  // Closes every open structure and adds "error"; nothing after EndDocument.
  void Abort(std::string_view message);
  // The document's top-level object is closed.
  bool Closed() const { return closed_; }

 private:
  enum class TFrame : uint8_t { Section, Paragraph, Table, Cell, Container, Caption };
  struct TTable {
    uint32_t rows, cols;          // declared; 0: taken from the cells
    uint64_t needRows, needCols;  // the grid the cells need
    bool caption = false;         // the "caption" array is open
    bool cells = false;           // the "cells" array is open
  };
  struct TLink {
    uint64_t start, end;
    std::string url;
  };

  void Require(bool ok, const char* what) const;
  void BeginBlock(const char* what);
  void OpenDocument();
  void OpenSections();
  void CloseParagraph();
  void CloseTable();
  void CloseTop();
  void CloseAll();
  void EndOpenLink();
  TFrame Top() const { return frames_.back(); }
  bool InBlocks() const;

  TModelSink& out_;
  std::vector<TFrame> frames_;
  std::vector<TTable> tables_;
  bool begun_ = false;     // the top-level object is open
  bool metadata_ = false;  // "metadata" written
  bool sections_ = false;  // the "sections" array is open
  bool closed_ = false;
  // The open paragraph: code points so far, a high surrogate waiting for its
  // pair, the links.
  uint64_t points_ = 0;
  bool high_ = false;
  bool linkOpen_ = false;
  std::vector<TLink> links_;
};

}  // namespace korvix
