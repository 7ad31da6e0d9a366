// Every HWP 5.0 document of the shared corpus gives exactly its expected text
// (UTF-8 bytes) or fails with exactly its expected message.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/utf.h"
#include "hwp/uhwpfile.h"
#include "support/test_io.h"

namespace korvix {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> CorpusDocuments() {
  std::vector<fs::path> documents;
  const fs::path dir = fs::path(KORVIX_CORPUS_DIR) / "hwp5";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return documents;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".hwp") documents.push_back(entry.path());
  }
  std::sort(documents.begin(), documents.end());
  return documents;
}

TEST(Hwp5Corpus, EveryDocumentGivesItsExpectedResult) {
  const std::vector<fs::path> documents = CorpusDocuments();
  if (documents.empty()) GTEST_SKIP() << "no corpus at " << KORVIX_CORPUS_DIR;
  int checked = 0;
  int passed = 0;
  for (const fs::path& document : documents) {
    // A distribution document's real text, read from "/ViewText", replaces
    // the notice its "/BodyText" holds.
    const fs::path viewText = document.string() + ".expected-viewtext.txt";
    const fs::path expectedText =
        fs::exists(viewText) ? viewText : fs::path(document.string() + ".expected.txt");
    const fs::path expectedError = document.string() + ".expected-error";
    const bool hasText = fs::exists(expectedText);
    const bool hasError = fs::exists(expectedError);
    if (!hasText && !hasError) continue;
    ++checked;
    std::string result;
    bool failed = false;
    try {
      std::u16string text;
      LoadHwpText(document.string(), text);
      result = Utf16ToUtf8(text);
    } catch (const std::exception& e) {
      result = e.what();
      failed = true;
    }
    if (hasError) {
      std::string expected = fixtures::ReadFileBytes(expectedError);
      while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
      EXPECT_TRUE(failed) << document.filename() << ": loaded, expected the error " << expected;
      EXPECT_EQ(result, expected) << document.filename();
      if (failed && result == expected) ++passed;
    } else {
      const std::string expected = fixtures::ReadFileBytes(expectedText);
      EXPECT_FALSE(failed) << document.filename() << ": " << result;
      EXPECT_TRUE(result == expected)
          << document.filename() << ": got " << result.size() << " bytes, expected " << expected.size();
      if (!failed && result == expected) ++passed;
    }
  }
  RecordProperty("passed", passed);
  std::cout << "corpus hwp5: " << passed << " of " << checked << " documents as expected\n";
}

}  // namespace
}  // namespace korvix
