#include "hwp/uhwpfile_hwp3grid.h"

#include <algorithm>
#include <array>

namespace korvix {
namespace {

// A cell's edge on one axis: the coordinate (at most 131070, 17 bits) above
// the cell's index.
using TEdge = uint64_t;
constexpr TEdge MakeEdge(uint32_t coordinate, uint32_t cell) { return (TEdge{coordinate} << 32) | cell; }
constexpr uint32_t Coordinate(TEdge edge) { return static_cast<uint32_t>(edge >> 32); }
constexpr uint32_t Cell(TEdge edge) { return static_cast<uint32_t>(edge); }

// Sorts edges by coordinate, keeping the cells' order among equal ones: a
// radix sort of three 6-bit digits, linear in the number of cells.
void SortEdges(std::vector<TEdge>& edges, std::vector<TEdge>& scratch) {
  scratch.resize(edges.size());
  for (int shift = 32; shift < 50; shift += 6) {
    std::array<uint32_t, 65> start{};
    for (const TEdge edge : edges) ++start[((edge >> shift) & 63) + 1];
    for (size_t digit = 1; digit < start.size(); ++digit) start[digit] += start[digit - 1];
    for (const TEdge edge : edges) scratch[start[(edge >> shift) & 63]++] = edge;
    edges.swap(scratch);
  }
}

// One axis of the grid: each cell's first line and its span.
struct TAxis {
  std::vector<uint32_t> first;
  std::vector<uint32_t> span;
  uint32_t size = 0;  // the lines between the first and the last, or more to hold every cell
};

// starts and ends hold each cell's leading and far coordinate, in the cells' order.
TAxis Axis(const std::vector<uint32_t>& starts, const std::vector<uint32_t>& ends) {
  const size_t n = starts.size();
  TAxis axis;
  axis.first.resize(n);
  axis.span.resize(n);
  std::vector<TEdge> edges(n), scratch;
  for (uint32_t i = 0; i < n; ++i) edges[i] = MakeEdge(starts[i], i);
  SortEdges(edges, scratch);

  // The lines: the leading edges, each within the tolerance of a line's
  // first value joining it, and the far edge of the table.
  std::vector<uint32_t> lines;
  lines.reserve(n + 1);
  for (const TEdge edge : edges) {
    if (lines.empty() || Coordinate(edge) > lines.back() + kHwp3EdgeTolerance)
      lines.push_back(Coordinate(edge));
    axis.first[Cell(edge)] = static_cast<uint32_t>(lines.size() - 1);
  }
  const uint32_t farEdge = *std::max_element(ends.begin(), ends.end());
  if (farEdge > lines.back() + kHwp3EdgeTolerance) lines.push_back(farEdge);

  // Each far edge to its nearest line, the ends visited in order.
  for (uint32_t i = 0; i < n; ++i) edges[i] = MakeEdge(ends[i], i);
  SortEdges(edges, scratch);
  size_t below = 0;  // the last line at or before the edge
  for (const TEdge edge : edges) {
    const uint32_t end = Coordinate(edge);
    while (below + 1 < lines.size() && lines[below + 1] <= end) ++below;
    size_t line = below;
    if (end > lines[below] + kHwp3EdgeTolerance && below + 1 < lines.size() &&
        lines[below + 1] - end <= end - lines[below])
      line = below + 1;
    const uint32_t cell = Cell(edge);
    axis.span[cell] =
        std::max<uint32_t>(1, static_cast<uint32_t>(line) - std::min<uint32_t>(line, axis.first[cell]));
    axis.size = std::max(axis.size, axis.first[cell] + axis.span[cell]);
  }
  axis.size = std::max(axis.size, static_cast<uint32_t>(lines.size() - 1));
  return axis;
}

}  // namespace

THwp3Grid DeriveHwp3Grid(std::span<const THwp3CellBox> boxes) {
  THwp3Grid grid;
  if (boxes.empty()) return grid;
  std::vector<uint32_t> starts(boxes.size()), ends(boxes.size());
  for (size_t i = 0; i < boxes.size(); ++i)
    starts[i] = boxes[i].x, ends[i] = uint32_t{boxes[i].x} + boxes[i].width;
  const TAxis cols = Axis(starts, ends);
  for (size_t i = 0; i < boxes.size(); ++i)
    starts[i] = boxes[i].y, ends[i] = uint32_t{boxes[i].y} + boxes[i].height;
  const TAxis rows = Axis(starts, ends);

  grid.rows = rows.size;
  grid.cols = cols.size;
  grid.cells.resize(boxes.size());
  for (size_t i = 0; i < boxes.size(); ++i) {
    TCellInfo& cell = grid.cells[i];
    cell.Row = rows.first[i];
    cell.Col = cols.first[i];
    cell.RowSpan = rows.span[i];
    cell.ColSpan = cols.span[i];
  }
  return grid;
}

}  // namespace korvix
