// The grid of an HWP 3.0 table. The format stores each cell's position and
// size, not its row and column: the grid is derived from the cells' edges.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "hwp/uhwpfile_events.h"

namespace korvix {

// A cell's rectangle as its record stores it.
struct THwp3CellBox {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
};

struct THwp3Grid {
  uint32_t rows = 0;
  uint32_t cols = 0;
  std::vector<TCellInfo> cells;  // one per box, in the boxes' order
};

// Edges less than this far apart are one edge.
inline constexpr uint32_t kHwp3EdgeTolerance = 3;

// Along each axis the grid lines are the cells' leading edges (left, top) and
// the table's far edge (the largest right or bottom edge); a value within the
// tolerance of a line's first value belongs to that line. A cell starts at
// the line of its leading edge and spans the lines up to the one nearest its
// far edge (at least one), so a cell that ends short of a line, over a hole in
// the table, reaches that line. The grid is as large as its lines say and
// never smaller than its cells. O(n log n) for n cells.
THwp3Grid DeriveHwp3Grid(std::span<const THwp3CellBox> boxes);

}  // namespace korvix
