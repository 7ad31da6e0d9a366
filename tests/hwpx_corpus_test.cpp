// Every HWPX package of the shared corpus gives exactly its expected text (or
// fails with its expected message), and the documents saved in both formats
// give the same text from either file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/utf.h"
#include "hwp/uhwpfile.h"
#include "support/test_io.h"

namespace korvix {
namespace {

namespace fs = std::filesystem;

// Both tests start from this folder; the pairs test also reaches its sibling "hwp5" through
// parent_path().
const fs::path kHwpxDir = fs::path(KORVIX_CORPUS_DIR) / "hwpx";

// The text, or the error message prefixed with "error: ".
std::string Load(const fs::path& document) {
  // Text delivered before a failure is dropped, so a caller sees either the full text or the
  // message.
  try {
    std::u16string text;
    LoadHwpText(document.string(), text);
    return Utf16ToUtf8(text);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

// Strips the whole run of trailing CR and LF, so "a.hwp\r\n" gives "a.hwp"; spaces stay.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(HwpxCorpus, EveryPackageGivesItsExpectedResult) {
  std::error_code ec;
  if (!fs::is_directory(kHwpxDir, ec)) GTEST_SKIP() << "no corpus at " << KORVIX_CORPUS_DIR;
  std::vector<fs::path> documents;
  for (const auto& entry : fs::directory_iterator(kHwpxDir))
    if (entry.path().extension() == ".hwpx") documents.push_back(entry.path());
  // directory_iterator promises no order; sorting keeps failure reports in the same order on each
  // run.
  std::sort(documents.begin(), documents.end());
  int checked = 0;
  for (const fs::path& document : documents) {
    const fs::path expectedText = document.string() + ".expected.txt";
    const fs::path expectedError = document.string() + ".expected-error";
    std::string expected;
    // The error file wins when both exist. Its message is trimmed, while expected text is compared
    // byte for byte, final newline included.
    if (fs::exists(expectedError))
      expected = "error: " + Trimmed(fixtures::ReadFileBytes(expectedError));
    else if (fs::exists(expectedText))
      expected = fixtures::ReadFileBytes(expectedText);
    else
      continue;
    ++checked;
    const std::string result = Load(document);
    // EXPECT_TRUE on the comparison keeps whole documents out of the failure output.
    EXPECT_TRUE(result == expected) << document.filename() << ": got " << result.size() << " bytes ("
                                    << result.substr(0, 80) << "), expected " << expected.size();
  }
  // Documents without an expectation are skipped, so a corpus with none would otherwise pass
  // unchecked.
  EXPECT_GT(checked, 0);
}

TEST(HwpxCorpus, PairsGiveTheSameTextAsHwp5) {
  const fs::path pairs = kHwpxDir / "PAIRS.tsv";
  std::error_code ec;
  if (!fs::exists(pairs, ec)) GTEST_SKIP() << "no corpus at " << KORVIX_CORPUS_DIR;
  std::istringstream lines(fixtures::ReadFileBytes(pairs));
  std::string line;
  bool header = true;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (header) {  // the column names
      header = false;
      continue;
    }
    const size_t tab = line.find('\t');
    // A row without a tab ends the test here, leaving later pairs unread.
    ASSERT_NE(tab, std::string::npos) << line;
    const fs::path hwpx = kHwpxDir / line.substr(0, tab);
    // getline leaves the CR of a CRLF line on the second column, which would spoil the file name.
    const fs::path hwp5 = kHwpxDir.parent_path() / "hwp5" / Trimmed(line.substr(tab + 1));
    const std::string fromHwpx = Load(hwpx);
    // rfind at position 0 matches only a prefix. Without this check, two files failing with the
    // same message would count as equal.
    EXPECT_EQ(fromHwpx.rfind("error: ", 0), std::string::npos) << hwpx.filename() << ": " << fromHwpx;
    EXPECT_TRUE(fromHwpx == Load(hwp5)) << hwpx.filename() << " and " << hwp5.filename() << " differ";
  }
}

}  // namespace
}  // namespace korvix
