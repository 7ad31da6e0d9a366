// korvix-cfb as a program: the tree listing of deep and partly unreadable
// containers, and the diagnostic detail of --verbose.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/cfb_writer.h"
#include "support/temp_dir.h"
#include "support/test_io.h"

namespace korvix {
namespace {

namespace fs = std::filesystem;
using fixtures::PatternBytes;

using Result = fixtures::TRunResult;

class KorvixCfb : public ::testing::Test {
 protected:
  std::string File(const std::string& name, const std::string& bytes) { return temp_.File(name, bytes); }

  Result Run(const std::vector<std::string>& args) {
    return fixtures::RunProgram(std::string(KORVIX_TOOLS_DIR) + "/korvix-cfb", args, dir_);
  }

  const fixtures::TTempDir temp_{"korvix-cfb"};
  const fs::path dir_ = temp_.Path();
};

TEST_F(KorvixCfb, TreeListsDeepStorages) {
  if (!fs::exists(std::string(KORVIX_TOOLS_DIR) + "/korvix-cfb")) GTEST_SKIP() << "korvix-cfb not built";
  const uint32_t depth = 2000;
  const std::string path = File("deep.cfb", fixtures::BuildDeepStorages(depth));
  std::string expected;
  for (uint32_t i = 0; i < depth; ++i) expected += (i ? "/d" : "d") + std::to_string(i);
  const Result r = Run({"tree", path});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.substr(0, r.out.find('\t')), expected);
  EXPECT_EQ(r.out.substr(r.out.find('\t'), 3), "\t4\t");
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);  // one stream
}

// Storages that share their sibling trees (each one's child is the next of
// one long chain) would list the chain's entries once per storage: the
// listing stops and says so.
TEST_F(KorvixCfb, TreeStopsOnSharedSiblingTrees) {
  if (!fs::exists(std::string(KORVIX_TOOLS_DIR) + "/korvix-cfb")) GTEST_SKIP() << "korvix-cfb not built";
  const uint32_t count = 3000;
  std::vector<fixtures::CfbStream> streams;
  for (uint32_t i = 0; i < count; ++i) streams.push_back({"e" + std::to_string(i), ""});
  streams.push_back({"last", "x"});
  auto img = fixtures::BuildCfbImage(streams);
  namespace dir = fixtures::cfbdir;
  auto id = [&](uint32_t i) { return img.entries.at("e" + std::to_string(i)).index; };
  img.PatchU32(img.EntryOffset(0) + dir::kChild, id(0));
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t off = img.EntryOffset(id(i));
    const uint32_t next = i + 1 < count ? id(i + 1) : img.entries.at("last").index;
    img.PatchU8(off + dir::kType, fixtures::kCfbTypeStorage);
    img.PatchU32(off + dir::kLeft, fixtures::kCfbNoStream);
    img.PatchU32(off + dir::kRight, next);
    img.PatchU32(off + dir::kChild, next);
  }
  const uint64_t last = img.EntryOffset(img.entries.at("last").index);
  img.PatchU32(last + dir::kLeft, fixtures::kCfbNoStream);
  img.PatchU32(last + dir::kRight, fixtures::kCfbNoStream);
  const Result r = Run({"tree", File("shared.cfb", img.bytes)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "korvix-cfb: the directory lists entries in more than one folder; listing stopped\n");
}

// One stream whose chain runs into a free sector: the others are listed,
// that one is reported, and the exit status says something was missing.
TEST_F(KorvixCfb, TreeReportsAnUnreadableStreamAndListsTheRest) {
  if (!fs::exists(std::string(KORVIX_TOOLS_DIR) + "/korvix-cfb")) GTEST_SKIP() << "korvix-cfb not built";
  auto img = fixtures::BuildCfbImage({{"A", "a"}, {"Big", PatternBytes(9000, 1)}, {"C", "c"}});
  img.PatchU32(img.FatEntryOffset(img.entries.at("Big").chain[0]), fixtures::kCfbFreeSect);
  const std::string path = File("damaged.cfb", img.bytes);
  const Result r = Run({"tree", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("A\t1\t"), 0u) << r.out;
  EXPECT_NE(r.out.find("\nC\t1\t"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Big"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "korvix-cfb: Big: Damaged stream\n");
  // --verbose adds which check fired.
  const Result v = Run({"--verbose", "tree", path});
  EXPECT_EQ(v.out, r.out);
  EXPECT_EQ(v.err.rfind("korvix-cfb: Big: Damaged stream (", 0), 0u) << v.err;
}

}  // namespace
}  // namespace korvix
