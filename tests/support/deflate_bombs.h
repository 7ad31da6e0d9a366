// Deflate bombs: a little compressed data that decodes to a great many zeros,
// and documents that carry one where a reader must decode it whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvix::fixtures {

// Raw deflate of prefix, then `megabytes` MiB of zeros, then suffix, built in
// O(prefix + suffix + output) time: after a full flush the compressor starts
// afresh, so every MiB of zeros compresses to the same block (about 1 KiB),
// which is repeated.
std::string ZeroBomb(std::string_view prefix, int64_t megabytes, std::string_view suffix);

enum class TBombPlace {
  kDocInfo,        // HWP 5.0 "/DocInfo": its records, then the zeros
  kSection,        // HWP 5.0 section 0: a paragraph, then the zeros (no trailer)
  kBehindTrailer,  // section 0 whose length trailer covers only the paragraph
  kHwp3Body,       // an HWP 3.0 body whose zeros a data block claims to the end
};

const char* BombPlaceName(TBombPlace place);

// A whole document with a bomb of `megabytes` MiB of zeros at place.
std::string BombDocument(TBombPlace place, int64_t megabytes);

}  // namespace korvix::fixtures
