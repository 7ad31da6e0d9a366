// Replays every saved fuzz finding (fuzz/regressions/TARGET/NAME) through the
// same entry the fuzzer used. Each must end in text or a clear error within a
// second: a crash, a sanitizer report, an escaping non-library exception or a
// slow input (some findings were time bugs) fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz/fuzz_targets.h"
#include "fuzz/markup_program.h"
#include "support/cfb_writer.h"
#include "support/test_io.h"

namespace fs = std::filesystem;

namespace korvix {
namespace {

const fs::path kRegressions = fs::path(__FILE__).parent_path().parent_path() / "fuzz" / "regressions";

struct TRegression {
  std::string target;
  fs::path file;
};

void PrintTo(const TRegression& regression, std::ostream* os) {
  *os << regression.target << "/" << regression.file.filename().string();
}

std::vector<TRegression> ListRegressions() {
  std::vector<TRegression> found;
  std::error_code ec;
  for (const auto& folder : fs::directory_iterator(kRegressions, ec)) {
    if (!folder.is_directory()) continue;
    for (const auto& entry : fs::directory_iterator(folder.path()))
      if (entry.is_regular_file()) found.push_back({folder.path().filename().string(), entry.path()});
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
  return found;
}

std::string TestName(const testing::TestParamInfo<TRegression>& info) {
  std::string name = info.param.target + "_" + info.param.file.filename().string();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

class Regression : public testing::TestWithParam<TRegression> {};

TEST_P(Regression, EndsInTextOrError) {
  const std::string bytes = fixtures::ReadFileBytes(GetParam().file);
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  const std::string& target = GetParam().target;
  // Each path is timed on its own: far above what each takes in a normal
  // build (under a tenth of a second); the time bugs among them took 5 s and
  // 44 s before their fixes, 12 s and more under the sanitizers, which slow
  // the structure walk and the JSON path that renders every event many
  // times over.
#if defined(__SANITIZE_ADDRESS__)
  constexpr double kLimit = 3.0;
  constexpr double kJsonLimit = 10.0;
#else
  constexpr double kLimit = 1.0;
  constexpr double kJsonLimit = 1.0;
#endif
  const auto timed = [](double limit, const char* path, auto&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_LE(took.count(), limit) << path << " took " << took.count() << " s";
  };
  const auto json = [&](fuzz::TJsonReader reader) {
    timed(kJsonLimit, "the JSON path", [&] { fuzz::LoadJson(reader, data); });
  };
  const auto plain = [&](const char* path, auto&& run) { timed(kLimit, path, run); };
  // The JSON path on the readers' inputs too: the same time class.
  if (target == "loadhwp") {
    plain("the loader", [&] { fuzz::LoadHwp(data); });
    json(fuzz::TJsonReader::Hwp3);
    json(fuzz::TJsonReader::Hwp5);
  } else if (target == "json_hwp3") {
    json(fuzz::TJsonReader::Hwp3);
  } else if (target == "json_hwp5") {
    json(fuzz::TJsonReader::Hwp5);
  } else if (target == "json_hwpx") {
    json(fuzz::TJsonReader::Hwpx);
  } else if (target == "cfb") {
    plain("the container walk", [&] { fuzz::WalkCfb(data); });
  } else if (target == "inflate") {
    plain("inflate", [&] { fuzz::Inflate(data); });
  } else if (target == "mask") {
    plain("the mask", [&] { fuzz::MaskAndPaths(data); });
  } else if (target == "hwpx") {
    plain("the HWPX reader", [&] { fuzz::LoadHwpx(data); });
    json(fuzz::TJsonReader::Hwpx);
  } else if (target == "hwpml") {
    plain("the HWPML reader", [&] { fuzz::LoadHwpml(data); });
    json(fuzz::TJsonReader::Hwpml);
  } else if (target == "json_hwpml") {
    json(fuzz::TJsonReader::Hwpml);
  } else if (target == "markup") {
    timed(kJsonLimit, "the markup renderers", [&] { fuzz::RenderMarkupProgram(data.data(), data.size()); });
  } else {
    FAIL() << "no fuzz target named " << target;
  }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Regression, testing::ValuesIn(ListRegressions()), TestName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Regression);

// A write that follows a chain link to a sector past the end of the file is
// refused: the file would otherwise grow to wherever the link points (a
// link of 0x6B6B6B6B asked for 900 GB). Found by fuzz_cfb, where a stream
// written over a FAT sector left such links behind.
TEST(DamagedChainWrite, LinkPastTheEndOfTheFileIsRefused) {
  for (const uint32_t link : {0x6B6B6B6Bu, 60u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(link);
    fixtures::CfbImage image = fixtures::BuildCfbImage({{"Big", fixtures::PatternBytes(5000, 1)}});
    const auto& chain = image.entries.at("Big").chain;
    image.PatchU32(image.FatEntryOffset(chain[3]), link);
    TMemoryStream file(image.bytes);
    const int64_t size = file.GetSize();
    TVirtualLayer_OLE layer(&file);
    ASSERT_TRUE(layer.Initialize());
    // Refused when the stream is opened for writing (the check before a
    // write), or at the latest when the write reaches the link.
    try {
      auto stream = layer.CreateStream("/Big", kOpenReadWrite);
      ASSERT_NE(stream, nullptr);
      stream->SetPosition(4 * 512 + 10);
      const char bytes[16] = {};
      stream->WriteBuffer(bytes, sizeof bytes);
      ADD_FAILURE() << "the write went through";
    } catch (const Exception& e) {
      EXPECT_TRUE(std::string(e.what()) == kDamagedNotWritten || std::string(e.what()) == kDamagedStream)
          << e.what();
    }
    EXPECT_EQ(file.GetSize(), size);
  }
}

}  // namespace
}  // namespace korvix
