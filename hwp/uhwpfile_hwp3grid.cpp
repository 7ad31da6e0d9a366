#include "hwp/uhwpfile_hwp3grid.h"

#include <algorithm>

namespace korvix {
namespace {

// The lines of one axis from the cells' leading edges and the far edge.
std::vector<uint32_t> Lines(std::vector<uint32_t>& edges) {
  std::sort(edges.begin(), edges.end());
  std::vector<uint32_t> lines;
  for (const uint32_t edge : edges) {
    if (lines.empty() || edge > lines.back() + kHwp3EdgeTolerance) lines.push_back(edge);
  }
  return lines;
}

// The line a leading edge belongs to.
uint32_t LineOf(const std::vector<uint32_t>& lines, uint32_t edge) {
  return static_cast<uint32_t>(std::upper_bound(lines.begin(), lines.end(), edge) - lines.begin() - 1);
}

// The line nearest a far edge: the one it belongs to, else the nearer of the
// lines around it (the later on a tie).
uint32_t NearestLine(const std::vector<uint32_t>& lines, uint32_t edge) {
  const uint32_t before = LineOf(lines, edge);
  if (edge <= lines[before] + kHwp3EdgeTolerance || before + 1 == lines.size()) return before;
  return lines[before + 1] - edge <= edge - lines[before] ? before + 1 : before;
}

}  // namespace

THwp3Grid DeriveHwp3Grid(std::span<const THwp3CellBox> boxes) {
  THwp3Grid grid;
  if (boxes.empty()) return grid;
  std::vector<uint32_t> xs, ys;
  xs.reserve(boxes.size() + 1);
  ys.reserve(boxes.size() + 1);
  uint32_t right = 0, bottom = 0;
  for (const THwp3CellBox& box : boxes) {
    xs.push_back(box.x);
    ys.push_back(box.y);
    right = std::max<uint32_t>(right, uint32_t{box.x} + box.width);
    bottom = std::max<uint32_t>(bottom, uint32_t{box.y} + box.height);
  }
  xs.push_back(right);
  ys.push_back(bottom);
  const std::vector<uint32_t> cols = Lines(xs);
  const std::vector<uint32_t> rows = Lines(ys);
  xs = {};
  ys = {};

  grid.cols = static_cast<uint32_t>(cols.size() - 1);
  grid.rows = static_cast<uint32_t>(rows.size() - 1);
  grid.cells.reserve(boxes.size());
  for (const THwp3CellBox& box : boxes) {
    TCellInfo cell;
    cell.Col = LineOf(cols, box.x);
    cell.Row = LineOf(rows, box.y);
    cell.ColSpan = std::max<uint32_t>(1, NearestLine(cols, uint32_t{box.x} + box.width) - cell.Col);
    cell.RowSpan = std::max<uint32_t>(1, NearestLine(rows, uint32_t{box.y} + box.height) - cell.Row);
    grid.cols = std::max(grid.cols, cell.Col + cell.ColSpan);
    grid.rows = std::max(grid.rows, cell.Row + cell.RowSpan);
    grid.cells.push_back(cell);
  }
  return grid;
}

}  // namespace korvix
