// Every table of the shared corpus's table expectations, read through the
// structure events: the declared grid, every stored cell's address and
// spans, and its text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hwp/uhwpfile.h"
#include "support/table_collector.h"
#include "support/test_io.h"

namespace korvix {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSuffix = ".expected-tables.json";

std::vector<fs::path> Expectations(const char* folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  const fs::path dir = fs::path(KORVIX_CORPUS_DIR) / folder;
  if (!fs::is_directory(dir, ec)) return found;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().string().ends_with(kSuffix)) found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  return found;
}

// The first difference between two table lists, or "".
std::string FirstDifference(const nlohmann::json& got, const nlohmann::json& want) {
  if (got.size() != want.size())
    return std::to_string(got.size()) + " tables, expected " + std::to_string(want.size());
  for (size_t t = 0; t < want.size(); ++t) {
    const auto& g = got[t];
    const auto& w = want[t];
    const std::string at = "table " + std::to_string(t) + ": ";
    if (g["rows"] != w["rows"] || g["cols"] != w["cols"])
      return at + "grid " + g["rows"].dump() + "x" + g["cols"].dump() + ", expected " + w["rows"].dump() +
             "x" + w["cols"].dump();
    if (g["cells"].size() != w["cells"].size())
      return at + std::to_string(g["cells"].size()) + " cells, expected " + std::to_string(w["cells"].size());
    for (size_t c = 0; c < w["cells"].size(); ++c)
      if (g["cells"][c] != w["cells"][c])
        return at + "cell " + g["cells"][c].dump() + ", expected " + w["cells"][c].dump();
  }
  return "";
}

// The tables of one folder's documents against their expectations.
void CheckFolder(const char* folder) {
  const std::vector<fs::path> expectations = Expectations(folder);
  if (expectations.empty()) GTEST_SKIP() << "no table expectations in " << KORVIX_CORPUS_DIR << "/" << folder;
  for (const fs::path& expectation : expectations) {
    std::string document = expectation.string();
    document.resize(document.size() - std::string(kSuffix).size());
    fixtures::TTableCollector collector;
    try {
      LoadHwpDocument(document, collector);
    } catch (const std::exception& e) {
      ADD_FAILURE() << fs::path(document).filename() << ": " << e.what();
      continue;
    }
    const nlohmann::json got = nlohmann::json::parse(collector.TablesJson());
    const nlohmann::json want = nlohmann::json::parse(fixtures::ReadFileBytes(expectation));
    const std::string difference = FirstDifference(got, want);
    EXPECT_TRUE(difference.empty()) << fs::path(document).filename() << ": " << difference;
  }
}

// An HWP 3.0 document's tables against the word processor's own HWP 5.0
// conversion of it (hwp5/NAME-hwp5*.hwp beside hwp3/NAME.hwp).
TEST(TablesCorpus, Hwp3AgainstItsConversions) {
  int pairs = 0;
  for (const fs::path& expectation : Expectations("hwp5")) {
    const std::string name = expectation.filename().string();
    const size_t cut = name.find("-hwp5");
    if (cut == std::string::npos) continue;
    const fs::path document = fs::path(KORVIX_CORPUS_DIR) / "hwp3" / (name.substr(0, cut) + ".hwp");
    if (!fs::exists(document)) continue;
    ++pairs;
    fixtures::TTableCollector collector;
    LoadHwpDocument(document.string(), collector);
    const nlohmann::json got = nlohmann::json::parse(collector.TablesJson());
    const nlohmann::json want = nlohmann::json::parse(fixtures::ReadFileBytes(expectation));
    const std::string difference = FirstDifference(got, want);
    EXPECT_TRUE(difference.empty()) << document.filename() << ": " << difference;
  }
  if (pairs == 0)
    GTEST_SKIP() << "no HWP 3.0 document with a converted table expectation in " << KORVIX_CORPUS_DIR;
}

TEST(TablesCorpus, Hwp5) { CheckFolder("hwp5"); }
TEST(TablesCorpus, Hwpx) { CheckFolder("hwpx"); }
TEST(TablesCorpus, Hwpml) { CheckFolder("hwpml"); }

}  // namespace
}  // namespace korvix
