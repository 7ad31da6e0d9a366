// The directory as a whole: free entries anywhere in the chain, lookups and
// listings over them, and writes that keep every live entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/lereader.h"
#include "base/stream.h"
#include "storage/uvirtuallayer_ole.h"
#include "storage/uvirtuallayer_stream.h"
#include "support/cfb_writer.h"
#include "support/test_io.h"

namespace korvix {
namespace {

using fixtures::CfbOptions;
using fixtures::CfbStream;
using fixtures::PatternBytes;
namespace dir = fixtures::cfbdir;

const std::vector<CfbStream>& Sample() {
  static const std::vector<CfbStream> streams = {{"FileHeader", PatternBytes(256, 1)},
                                                 {"DocInfo", PatternBytes(5000, 2)},
                                                 {"BodyText/Section0", PatternBytes(300, 3)},
                                                 {"BodyText/Section1", PatternBytes(9000, 4)},
                                                 {"BodyText/Section2", ""},
                                                 {"Z", "z"}};
  return streams;
}

// Every stream below folder, by path, and every listed name with the folder
// it is in.
void Walk(TVirtualLayer& layer, const std::string& folder, std::map<std::string, std::string>& streams,
          std::set<std::string>& names) {
  const auto list = layer.FindList(folder, "*");
  for (size_t i = 0; i < list->Count(); ++i) {
    const auto& item = (*list)[i];
    names.insert(folder + item.Name);
    if (item.IsFolder)
      Walk(layer, folder + item.Name + "/", streams, names);
    else
      streams[folder + item.Name] =
          fixtures::ReadLayerStream(layer, folder + item.Name, 777).value_or("<missing>");
  }
}

std::map<std::string, std::string> Expected(const std::vector<CfbStream>& streams) {
  std::map<std::string, std::string> out;
  for (const auto& s : streams) out["/" + s.path] = s.data;
  return out;
}

void Put(TVirtualLayer& layer, const std::string& path, const std::string& data) {
  auto s = layer.CreateStream(path, kOpenCreate);
  ASSERT_TRUE(s) << path;
  s->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  s->Close();
}

struct FreeCase {
  const char* name;
  std::vector<uint32_t> freeEntries;  // the sample has 8 live entries
};

class FreeEntries : public ::testing::TestWithParam<FreeCase> {};

// Free entries before, between and after the live ones: nothing behind them
// is lost, they are never listed, and a put keeps every stream.
TEST_P(FreeEntries, AreSkippedKeptAndReused) {
  CfbOptions options;
  options.freeEntries = GetParam().freeEntries;
  const auto img = fixtures::BuildCfbImage(Sample(), options);
  TMemoryStream file(img.bytes);
  auto expected = Expected(Sample());
  {
    TVirtualLayer_OLE layer(&file);
    ASSERT_TRUE(layer.Initialize());
    std::map<std::string, std::string> streams;
    std::set<std::string> names;
    Walk(layer, "/", streams, names);
    EXPECT_EQ(streams, expected);
    EXPECT_EQ(names.size(), expected.size() + 1);  // and the BodyText folder
    for (const auto& [path, data] : expected) EXPECT_TRUE(layer.FileExists(path)) << path;
    EXPECT_FALSE(layer.FileExists("/"));
    // A new stream takes the first free slot.
    Put(layer, "/New", "new data");
    Put(layer, "/BodyText/Section3", PatternBytes(6000, 5));
    const uint32_t firstFree = *std::min_element(options.freeEntries.begin(), options.freeEntries.end());
    EXPECT_EQ(layer.FindEntry("/New"), static_cast<int32_t>(firstFree));
    layer.Close();
  }
  expected["/New"] = "new data";
  expected["/BodyText/Section3"] = PatternBytes(6000, 5);
  TVirtualLayer_OLE again(&file);
  ASSERT_TRUE(again.Initialize());
  std::map<std::string, std::string> streams;
  std::set<std::string> names;
  Walk(again, "/", streams, names);
  EXPECT_EQ(streams, expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FreeEntries,
                         ::testing::Values(FreeCase{"before", {1}}, FreeCase{"between", {4}},
                                           FreeCase{"after", {8, 9, 10}},
                                           FreeCase{"everywhere", {1, 3, 6, 11}},
                                           FreeCase{"whole_sector", {4, 5, 6, 7}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A free entry inside a sibling tree passes its links on, and is not reused
// (that would cut off what it links to).
TEST(FreeEntryInTree, LinksStayValid) {
  CfbOptions options;
  options.freeEntries = {3};
  auto img = fixtures::BuildCfbImage(Sample(), options);
  // Hang the root's tree below the free entry: root child -> 3 -> old child.
  const uint64_t root = img.EntryOffset(0);
  const uint32_t oldChild = LoadU32LE(img.bytes.data() + root + dir::kChild);
  img.PatchU32(root + dir::kChild, 3);
  img.PatchU32(img.EntryOffset(3) + dir::kLeft, oldChild);
  TMemoryStream file(img.bytes);
  TVirtualLayer_OLE layer(&file);
  ASSERT_TRUE(layer.Initialize());
  std::map<std::string, std::string> streams;
  std::set<std::string> names;
  Walk(layer, "/", streams, names);
  EXPECT_EQ(streams, Expected(Sample()));
  Put(layer, "/New", "n");
  EXPECT_NE(layer.FindEntry("/New"), 3);
  EXPECT_EQ(layer.GetDirectory()[3].LeftSiblingID, oldChild);
  EXPECT_EQ(fixtures::ReadLayerStream(layer, "/Z").value_or(""), "z");
}

// A type-0 entry with a name is free as well: not listed, not found.
TEST(FreeEntryInTree, EmptyTypeWithNameIsFree) {
  auto img = fixtures::BuildCfbImage(Sample());
  const uint32_t z = img.entries.at("Z").index;
  img.PatchU8(img.EntryOffset(z) + dir::kType, 0);
  TMemoryStream file(img.bytes);
  TVirtualLayer_OLE layer(&file);
  ASSERT_TRUE(layer.Initialize());
  EXPECT_FALSE(layer.FileExists("/Z"));
  EXPECT_EQ(layer.FindEntry("/Z"), -1);
  EXPECT_EQ(layer.FindList("/", "Z")->Count(), 0u);
  EXPECT_TRUE(layer.FileExists("/DocInfo"));
}

// The name index answers as the tree search and the listing did: the first
// entry in pre-order among equal names, FileExists by exact name (a listed
// name with "?" is no match for another name), listing order kept.
TEST(FolderIndex, AnswersAsTheTreeSearch) {
  auto img = fixtures::BuildCfbImage({{"B", "1"}, {"A", "2"}, {"C", "3"}, {"a?c", "4"}, {"D/x", "5"}});
  // The balanced tree is C(B(A), a?c(D)); renamed to B, the root is the
  // first B in pre-order.
  img.PatchU16(img.EntryOffset("C"), 'B');
  TMemoryStream file(img.bytes);
  TVirtualLayer_OLE layer(&file);
  ASSERT_TRUE(layer.Initialize());
  const auto list = layer.FindList("/", "*");
  std::vector<std::string> names;
  for (size_t i = 0; i < list->Count(); ++i) names.push_back((*list)[i].Name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "B", "A", "a?c", "D"}));
  EXPECT_EQ(fixtures::ReadLayerStream(layer, "/B").value_or(""), "3");
  EXPECT_TRUE(layer.FileExists("/a?c"));
  EXPECT_FALSE(layer.FileExists("/abc"));
  EXPECT_FALSE(layer.FileExists("/C"));
  EXPECT_TRUE(layer.FileExists("/D/x"));
  EXPECT_TRUE(layer.FileExists("/D"));
  EXPECT_FALSE(layer.FileExists("/D/"));
  EXPECT_EQ(layer.FindList("/", "?")->Count(), 4u);  // B, B, A, D
  // Adding a stream drops the index: the new name is found at once.
  Put(layer, "/E", "e");
  EXPECT_TRUE(layer.FileExists("/E"));
  EXPECT_EQ(layer.FindList("/", "*")->Count(), 6u);
}

}  // namespace
}  // namespace korvix
