#include "hwp/uhwpfile_hwp3codes.h"

namespace korvix {

// clang-format off
const std::array<uint8_t, 24> InitialTable = {
    0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0, 0,
};

const std::array<uint8_t, 32> MedialTable = {
    0, 0, 0, 0,  1,  2,  3,  4,  0,  0,  5,  6,  7,  8,  9,  10,
    0, 0, 11, 12, 13, 14, 15, 16, 0, 0, 17, 18, 19, 20, 0, 0,
};

const std::array<uint8_t, 32> FinalTable = {
    0,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
    15, 16, 0,  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 0,  0,
};
// clang-format on

namespace {

// A run of codes first..last mapped to consecutive units from result.
struct TCodeRange {
  uint16_t first;
  uint16_t last;
  uint16_t result;
};

// Sorted by first code; the runs do not overlap.
// clang-format off
constexpr TCodeRange kRanges[] = {
    {0x0400, 0x0458, 0x0250},  // IPA letters
    {0x0510, 0x0566, 0x0380},  // Greek block
    {0x1F01, 0x1F53, 0x3041},  // hiragana
    {0x1F61, 0x1FB6, 0x30A1},  // katakana
    {0x2293, 0x2293, 0x2294},  // square cap and square cup change places
    {0x2294, 0x2294, 0x2293},
    {0x32A1, 0x32DF, 0xFF61},  // halfwidth katakana and marks
    {0x34C1, 0x351E, 0xFF01},  // fullwidth ASCII
    {0x3521, 0x357E, 0x3131},  // Hangul compatibility jamo
    {0x3581, 0x358C, 0x2170},  // small roman numerals
    {0x3590, 0x359B, 0x2160},  // roman numerals
    {0x35A1, 0x35B1, 0x0391},  // Greek capitals alpha..rho
    {0x35B2, 0x35B8, 0x03A3},  // Greek capitals sigma..omega
    {0x35C1, 0x35D1, 0x03B1},  // Greek small alpha..rho
    {0x35D2, 0x35D8, 0x03C3},  // Greek small sigma..omega, final sigma skipped
    {0x3647, 0x364A, 0x33A3},  // square units
    {0x364B, 0x3654, 0x3399},
    {0x36B1, 0x36CC, 0x3260},  // circled Hangul
    {0x36CD, 0x36E6, 0x24D0},  // circled small Latin letters
    {0x36E7, 0x36F5, 0x2460},  // circled numbers 1..15
    {0x3711, 0x372C, 0x3200},  // parenthesized Hangul
    {0x372D, 0x3746, 0x249C},  // parenthesized small Latin letters
    {0x3747, 0x3755, 0x2474},  // parenthesized numbers 1..15
    {0x3761, 0x3766, 0x0410},  // Cyrillic capitals A..IE
    {0x3767, 0x3767, 0x0401},  // IO
    {0x3768, 0x3781, 0x0416},  // ZHE..YA
    {0x3791, 0x3796, 0x0430},  // Cyrillic small a..ie
    {0x3797, 0x3797, 0x0451},  // io
    {0x3798, 0x37B1, 0x0436},  // zhe..ya
    {0x37BB, 0x37BF, 0x2483},  // parenthesized numbers 16..20
};
// clang-format on

constexpr uint16_t kSymbolFirst = 0x3402;
constexpr uint16_t kHanjaFirst = 0x4000;
constexpr char32_t kReplacement = 0xFFFD;

// The character the code table lists for a code below 0x8000, U+FFFD when it
// lists none.
char32_t ListedCharacter(uint16_t code) {
  const uint16_t entry = CodeBlocks[32 * size_t{CodeBlockIndex[code >> 5]} + (code & 31)];
  if (entry == 0) return kReplacement;
  if (entry >= 0xD800 && entry <= 0xDFFF) return AstralTable[entry - 0xD800];
  return entry;
}

}  // namespace

char32_t Hwp3CharToCodePoint(uint16_t code) {
  if (code < 0x80 || (code >= 0xA0 && code < 0x100)) return code;
  if (code < 0x100) return ListedCharacter(code);
  if (code & 0x8000) {
    const unsigned initialField = (code >> 10) & 0x1F;
    const unsigned i = initialField < InitialTable.size() ? InitialTable[initialField] : 0;
    const unsigned m = MedialTable[(code >> 5) & 0x1F];
    const unsigned f = FinalTable[code & 0x1F];
    return static_cast<uint16_t>(0xAC00 + 588 * i + 28 * m + f);
  }
  if (code >= kHanjaFirst && code < kHanjaFirst + HanjaTable.size()) return HanjaTable[code - kHanjaFirst];
  if (code >= kSymbolFirst && code < kSymbolFirst + SymbolTable.size())
    return SymbolTable[code - kSymbolFirst];
  for (const TCodeRange& r : kRanges) {
    if (code < r.first) break;
    if (code <= r.last) return static_cast<uint16_t>(r.result + (code - r.first));
  }
  return ListedCharacter(code);
}

uint16_t Hwp3CharToUnicode(uint16_t code) {
  const char32_t c = Hwp3CharToCodePoint(code);
  return c > 0xFFFF ? static_cast<uint16_t>(kReplacement) : static_cast<uint16_t>(c);
}

}  // namespace korvix
