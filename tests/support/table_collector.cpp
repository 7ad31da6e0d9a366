#include "support/table_collector.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/utf.h"

namespace korvix::fixtures {

void TTableCollector::BeginParagraph(const TParagraphInfo&) {
  inParagraph_ = true;
  paragraph_.clear();
}

void TTableCollector::Text(const char16_t* units, size_t count) {
  if (inParagraph_) paragraph_.append(units, count);
}

void TTableCollector::EndParagraph() {
  inParagraph_ = false;
  // Only a paragraph directly in a cell counts for that cell.
  if (open_.empty() || open_.back().kind != TFrame::Cell || masterDepth_ > 0) return;
  TFrame& cell = open_.back();
  TCollectedCell& target = tables_[cell.table].cells.back();
  if (cell.paragraphs) target.text += "\n";
  target.text += Utf16ToUtf8(paragraph_);
  cell.paragraphs = true;
}

void TTableCollector::BeginTable(const TTableInfo& table) {
  if (masterDepth_ > 0) {
    open_.push_back({TFrame::Master});
    ++masterDepth_;
    return;
  }
  tables_.push_back({table.Rows, table.Cols, {}});
  open_.push_back({TFrame::Table, tables_.size() - 1});
}

void TTableCollector::BeginCell(const TCellInfo& cell) {
  if (masterDepth_ > 0) {
    open_.push_back({TFrame::Master});
    ++masterDepth_;
    return;
  }
  const size_t table = open_.back().table;
  tables_[table].cells.push_back({cell.Row, cell.Col, cell.RowSpan, cell.ColSpan, {}});
  open_.push_back({TFrame::Cell, table});
}

void TTableCollector::EndCell() {
  if (open_.back().kind == TFrame::Master) --masterDepth_;
  open_.pop_back();
}

void TTableCollector::EndTable() {
  if (open_.back().kind == TFrame::Master) --masterDepth_;
  open_.pop_back();
}

void TTableCollector::BeginContainer(const TContainerInfo& container) {
  const bool master = container.Kind == TContainerKind::MasterPage || masterDepth_ > 0;
  open_.push_back({master ? TFrame::Master : TFrame::Container});
  if (master) ++masterDepth_;
}

void TTableCollector::EndContainer() {
  if (open_.back().kind == TFrame::Master) --masterDepth_;
  open_.pop_back();
}

std::vector<TCollectedTable> TTableCollector::Tables() const {
  std::vector<TCollectedTable> tables = tables_;
  for (TCollectedTable& table : tables) {
    std::stable_sort(table.cells.begin(), table.cells.end(),
                     [](const TCollectedCell& a, const TCollectedCell& b) {
                       return a.row != b.row ? a.row < b.row : a.col < b.col;
                     });
  }
  return tables;
}

std::string TTableCollector::TablesJson() const {
  nlohmann::json out = nlohmann::json::array();
  for (const TCollectedTable& table : Tables()) {
    nlohmann::json cells = nlohmann::json::array();
    for (const TCollectedCell& c : table.cells) cells.push_back({c.row, c.col, c.rowSpan, c.colSpan, c.text});
    out.push_back({{"rows", table.rows}, {"cols", table.cols}, {"cells", cells}});
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace korvix::fixtures
