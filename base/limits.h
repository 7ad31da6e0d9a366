// Resource bounds. Sizes read from a file never drive an allocation on their
// own; these caps stop a load with a clear message before a hostile or broken
// file (a deflate bomb, a claimed 4 GiB stream) can exhaust memory.
#pragma once

#include <cstdint>

#include "base/messages.h"

namespace korvix {

// Bytes one decoded stream (an inflated HWP 5.0 stream, an HWP 3.0 body) may reach.
inline constexpr int64_t kMaxDecodedBytes = int64_t{1} << 30;

// A decoded stream may also grow to at most max(64 MiB, 128 × its compressed
// size): real documents stay below 30×, so a small deflate bomb ends long
// before the 1 GiB cap.
inline constexpr int64_t kDecodedGraceBytes = int64_t{64} << 20;
inline constexpr int64_t kMaxExpansionRatio = 128;
inline constexpr int64_t DecodedBound(int64_t compressedBytes) {
  const int64_t scaled = compressedBytes > kMaxDecodedBytes / kMaxExpansionRatio
                             ? kMaxDecodedBytes
                             : compressedBytes * kMaxExpansionRatio;
  const int64_t bound = scaled > kDecodedGraceBytes ? scaled : kDecodedGraceBytes;
  return bound < kMaxDecodedBytes ? bound : kMaxDecodedBytes;
}

// Bytes all parts of one package may inflate to together: max(64 MiB, 128 ×
// the package's size), with no 1 GiB cap (each part keeps its own bound), so
// a package of many parts that each use their grace still ends in proportion
// to the file.
inline constexpr int64_t PackageDecodedBound(int64_t packageBytes) {
  const int64_t scaled = packageBytes > (INT64_MAX >> 8)
                             ? INT64_MAX >> 1
                             : (packageBytes < 0 ? 0 : packageBytes) * kMaxExpansionRatio;
  return scaled > kDecodedGraceBytes ? scaled : kDecodedGraceBytes;
}

// UTF-16 code units of one document's text (1 GiB of text).
inline constexpr int64_t kMaxTextUnits = int64_t{1} << 29;

// XML element nesting a document or package part may reach (the root
// counting 1); deeper is damage.
inline constexpr int kMaxXmlDepth = 1024;

// Paragraph lists nested inside one another (tables in tables, boxes in cells).
inline constexpr int kMaxNestingDepth = 64;

}  // namespace korvix
