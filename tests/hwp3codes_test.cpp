#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "hwp/uhwpfile_hwp3codes.h"

namespace korvix {
namespace {

struct TCodeCase {
  uint16_t code;
  uint16_t expected;
};

TEST(Hwp3CharToUnicode, NamedCases) {
  // clang-format off
  const TCodeCase cases[] = {
      // below 0x100, and codes outside every group (from the code table)
      {0x0000, 0x0000}, {0x00FF, 0x00FF}, {0x0100, 0x0100}, {0x3401, 0x3000}, {0x35E1, 0x2500},
      {0x5318, 0x4EEE}, {0x7FFF, 0xFFFD}, {0x2200, 0x2200}, {0x22F1, 0x22F1},
      // Hangul syllables in Johab form; fill and spare field values give index 0
      {0xD065, 0xD55C}, {0x8000, 0xAC00}, {0x8841, 0xAC00}, {0x8C41, 0xAE4C}, {0xFFFF, 0xAC00},
      {0xE065, 0xAC04},  // initial field 24, beyond the table
      {0x8501, 0xAC00},  // spare vowel 8
      {0xD07E, 0xD558}, {0xD072, 0xD558},  // spare final 30, and 18
      // hanja, first and last
      {0x4000, 0x4F3D}, {0x5317, 0x8A70},
      // symbol rows: ends, the replaced positions, the gap between the rows
      {0x3402, 0x3001}, {0x34A6, 0x20AC}, {0x3404, 0x2024}, {0x3407, 0x0308}, {0x3409, 0x2010},
      {0x340B, 0x2016}, {0x340D, 0xFF5E}, {0x340E, 0x02BB}, {0x340F, 0x02BC}, {0x3426, 0x02DA},
      {0x345F, 0x3000}, {0x3460, 0x3000}, {0x3465, 0x02CA}, {0x3466, 0x02DC}, {0x3481, 0x25C9},
      {0x3403, 0x3002}, {0x3461, 0x21D2}, {0x34A7, 0x00AE},
      // square cap / square cup
      {0x2293, 0x2294}, {0x2294, 0x2293},
      // group boundaries
      {0x0400, 0x0250}, {0x0458, 0x02A8}, {0x0459, 0xFFFD}, {0x0510, 0x0380}, {0x0566, 0x03D6},
      {0x1F01, 0x3041}, {0x1F53, 0x3093}, {0x1F61, 0x30A1}, {0x1FB6, 0x30F6}, {0x32A1, 0xFF61},
      {0x32DF, 0xFF9F}, {0x34C1, 0xFF01}, {0x351E, 0xFF5E}, {0x3521, 0x3131}, {0x357E, 0x318E},
      {0x3581, 0x2170}, {0x358C, 0x217B}, {0x3590, 0x2160}, {0x359B, 0x216B},
      {0x35B1, 0x03A1}, {0x35B2, 0x03A3}, {0x35D1, 0x03C1}, {0x35D2, 0x03C3}, {0x35D8, 0x03C9},
      {0x364A, 0x33A6}, {0x364B, 0x3399}, {0x3654, 0x33A2}, {0x36B1, 0x3260}, {0x36E6, 0x24E9},
      {0x36E7, 0x2460}, {0x36F5, 0x246E}, {0x3711, 0x3200}, {0x372D, 0x249C}, {0x3755, 0x2482},
      {0x3766, 0x0415}, {0x3767, 0x0401}, {0x3768, 0x0416}, {0x3781, 0x042F},
      {0x3797, 0x0451}, {0x3798, 0x0436}, {0x37B1, 0x044F}, {0x37BB, 0x2483}, {0x37BF, 0x2487},
      {0x37C0, 0xFFFD},
  };
  // clang-format on
  for (const TCodeCase& c : cases) {
    EXPECT_EQ(Hwp3CharToUnicode(c.code), c.expected) << std::hex << "code 0x" << c.code;
  }
}

// The codes the arithmetic and the ranges leave alone, one case per rule of
// the code table and at the edges of its regions.
TEST(Hwp3CharToCodePoint, CodesOfTheCodeTable) {
  struct TCase {
    uint16_t code;
    char32_t expected;
  };
  // clang-format off
  const TCase cases[] = {
      // 0x80-0x9F: the export table (curly quotes, euro), U+FFFD without a character;
      // the neighbours stand for themselves
      {0x007F, 0x007F}, {0x0080, 0x20AC}, {0x0081, 0x201C}, {0x0082, 0x201D}, {0x0083, 0x2018},
      {0x0084, 0x2019}, {0x0085, 0x00B7}, {0x0088, 0xFFFD}, {0x009F, 0xFFFD}, {0x00A0, 0x00A0},
      {0x00FF, 0x00FF},
      // line drawing 0x3013-0x305F as + - |, unmapped and export-table neighbours
      {0x3012, 0xFFFD}, {0x3013, 0x002B}, {0x3014, 0x002B}, {0x305E, 0x002D}, {0x305F, 0x007C},
      {0x3060, 0x25AE},
      // KS X 1001 cells outside the two symbol rows
      {0x3401, 0x3000}, {0x34A7, 0x00AE}, {0x35E1, 0x2500}, {0x3624, 0x254A}, {0x3625, 0xFFFD},
      // export table: bullets, the middle dot, passed-through letters
      {0x2F00, 0x25A1}, {0x2024, 0x30FB}, {0x0100, 0x0100}, {0x2292, 0x2292},
      // extended hanja after the KS X 1001 hanja, one beyond the BMP; the last code
      {0x5317, 0x8A70}, {0x5318, 0x4EEE}, {0x531C, 0x20850}, {0x7D47, 0x266A3}, {0x7FFF, 0xFFFD},
      // mapped codes and Hangul keep their values
      {0x3402, 0x3001}, {0x4000, 0x4F3D}, {0x3521, 0x3131}, {0xD065, 0xD55C}, {0x8000, 0xAC00},
  };
  // clang-format on
  for (const TCase& c : cases) {
    EXPECT_EQ(Hwp3CharToCodePoint(c.code), c.expected) << std::hex << "code 0x" << c.code;
    const uint16_t unit = c.expected > 0xFFFF ? 0xFFFD : static_cast<uint16_t>(c.expected);
    EXPECT_EQ(Hwp3CharToUnicode(c.code), unit) << std::hex << "code 0x" << c.code;
  }
}

TEST(Hwp3CharToUnicode, EveryResultIsACompleteCharacter) {
  int astral = 0;
  for (uint32_t code = 0x80; code <= 0xFFFF; ++code) {
    const uint16_t u = Hwp3CharToUnicode(static_cast<uint16_t>(code));
    ASSERT_NE(u, 0) << std::hex << code;
    ASSERT_FALSE(u >= 0xD800 && u <= 0xDFFF) << std::hex << code;
    const char32_t c = Hwp3CharToCodePoint(static_cast<uint16_t>(code));
    ASSERT_TRUE(c != 0 && !(c >= 0xD800 && c <= 0xDFFF) && c <= 0x10FFFF) << std::hex << code;
    ASSERT_EQ(u, c > 0xFFFF ? 0xFFFD : c) << std::hex << code;
    if (c > 0xFFFF) ++astral;
  }
  EXPECT_EQ(astral, 220);
}

// The conversion gives every row of the data file, and a code that the file
// does not list is one the ranges and tables map (a code missing from both
// would come out as U+FFFD; a listed one shadowed by a range would not give
// its row).
TEST(Hwp3CharToCodePoint, EveryRowOfTheCodeTable) {
  std::ifstream tsv(KORVIX_HWP3_CODES_TSV);
  ASSERT_TRUE(tsv) << KORVIX_HWP3_CODES_TSV;
  std::vector<bool> listed(0x8000);
  std::string line;
  int rows = 0;
  while (std::getline(tsv, line)) {
    if (line.empty() || line[0] == '#' || line.starts_with("code\t")) continue;
    const size_t tab = line.find('\t');
    ASSERT_TRUE(line.starts_with("0x") && tab != std::string::npos && line.compare(tab + 1, 2, "U+") == 0)
        << line;
    const auto code = static_cast<uint16_t>(std::stoul(line.substr(2, tab - 2), nullptr, 16));
    const auto expected = static_cast<char32_t>(std::stoul(line.substr(tab + 3), nullptr, 16));
    ASSERT_LT(code, 0x8000) << line;
    listed[code] = true;
    ++rows;
    EXPECT_EQ(Hwp3CharToCodePoint(code), expected) << line;
  }
  EXPECT_EQ(rows, 26598);
  for (uint32_t code = 0x100; code < 0x8000; ++code) {
    if (listed[code]) continue;
    EXPECT_NE(Hwp3CharToCodePoint(static_cast<uint16_t>(code)), 0xFFFDu) << std::hex << code;
  }
  for (uint32_t code = 0x80; code < 0xA0; ++code) EXPECT_TRUE(listed[code]) << std::hex << code;
}

// The system's converter as an independent oracle for the tables.
class TIconv {
 public:
  explicit TIconv(const char* from) : cd_(iconv_open("UTF-16LE", from)) {}
  ~TIconv() {
    if (Ok()) iconv_close(cd_);
  }
  bool Ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // The one UTF-16 unit two bytes decode to, if any.
  std::optional<uint16_t> Decode(uint8_t lead, uint8_t trail) {
    char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    char out[8];
    char* inPtr = in;
    char* outPtr = out;
    size_t inLeft = 2, outLeft = sizeof out;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1) || inLeft != 0 ||
        outLeft != sizeof out - 2)
      return std::nullopt;
    return static_cast<uint16_t>(static_cast<uint8_t>(out[0]) | (static_cast<uint8_t>(out[1]) << 8));
  }

 private:
  iconv_t cd_;
};

TEST(Hwp3CharToUnicode, JohabSyllablesMatchTheSystemConverter) {
  TIconv johab("JOHAB");
  if (!johab.Ok()) GTEST_SKIP() << "no JOHAB converter";
  int syllables = 0;
  for (uint32_t code = 0x8000; code <= 0xFFFF; ++code) {
    const auto u = johab.Decode(static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code));
    if (!u || *u < 0xAC00 || *u > 0xD7A3) continue;
    ++syllables;
    ASSERT_EQ(Hwp3CharToUnicode(static_cast<uint16_t>(code)), *u) << std::hex << code;
  }
  EXPECT_EQ(syllables, 11172);
}

TEST(Hwp3CharToUnicode, TablesMatchTheSystemEucKrConverter) {
  TIconv euckr("EUC-KR");
  if (!euckr.Ok()) GTEST_SKIP() << "no EUC-KR converter";
  for (uint32_t k = 0; k < HanjaTable.size(); ++k) {
    const auto u = euckr.Decode(static_cast<uint8_t>(0xCA + k / 94), static_cast<uint8_t>(0xA1 + k % 94));
    ASSERT_TRUE(u.has_value()) << k;
    ASSERT_EQ(Hwp3CharToUnicode(static_cast<uint16_t>(0x4000 + k)), *u) << k;
  }
  const uint16_t own[] = {0x3404, 0x3407, 0x3409, 0x340B, 0x340D, 0x340E, 0x340F,
                          0x3426, 0x345F, 0x3460, 0x3465, 0x3466, 0x3481};
  int differing = 0;
  for (uint32_t code = 0x3402; code <= 0x34A6; ++code) {
    const uint32_t row = (code - 0x3400) / 96 + 1, column = (code - 0x3400) % 96;
    const auto u = column >= 1 && column <= 94
                       ? euckr.Decode(static_cast<uint8_t>(0xA0 + row), static_cast<uint8_t>(0xA0 + column))
                       : std::nullopt;
    const bool isOwn = std::find(std::begin(own), std::end(own), code) != std::end(own);
    if (isOwn) {
      ++differing;
      EXPECT_NE(u, std::optional<uint16_t>(Hwp3CharToUnicode(static_cast<uint16_t>(code))))
          << std::hex << code;
    } else {
      ASSERT_TRUE(u.has_value()) << std::hex << code;
      EXPECT_EQ(Hwp3CharToUnicode(static_cast<uint16_t>(code)), *u) << std::hex << code;
    }
  }
  EXPECT_EQ(differing, 13);
}

}  // namespace
}  // namespace korvix
