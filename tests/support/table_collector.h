// Gathers a document's tables from its structure events in the form of the
// corpus's table expectations: in reading order (an outer table before the
// tables nested in its cells), each with its declared grid and its stored
// cells sorted by (row, col), a cell's text being its own paragraphs' text
// joined by "\n" (not the text of tables or objects nested in it). Tables
// inside master pages are left out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hwp/uhwpfile_events.h"

namespace korvix::fixtures {

struct TCollectedCell {
  uint32_t row, col, rowSpan, colSpan;
  std::string text;  // UTF-8
};

struct TCollectedTable {
  uint32_t rows = 0, cols = 0;
  std::vector<TCollectedCell> cells;
};

class TTableCollector final : public TDocumentSink {
 public:
  void BeginParagraph(const TParagraphInfo&) override;
  void Text(const char16_t* units, size_t count) override;
  void EndParagraph() override;
  void BeginTable(const TTableInfo& table) override;
  void BeginCell(const TCellInfo& cell) override;
  void EndCell() override;
  void EndTable() override;
  void BeginContainer(const TContainerInfo& container) override;
  void EndContainer() override;

  // The tables, cells sorted; call after the load.
  std::vector<TCollectedTable> Tables() const;
  // The same as JSON text in the expectation files' layout (one line).
  std::string TablesJson() const;

 private:
  struct TFrame {
    enum { Table, Cell, Container, Master } kind;
    size_t table = 0;         // index into tables_ (Table and Cell)
    bool paragraphs = false;  // a cell's paragraph already taken (for "\n")
  };
  std::vector<TCollectedTable> tables_;
  std::vector<TFrame> open_;
  std::u16string paragraph_;
  bool inParagraph_ = false;
  int masterDepth_ = 0;
};

}  // namespace korvix::fixtures
