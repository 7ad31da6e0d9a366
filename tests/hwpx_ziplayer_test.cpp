// The ZIP back end of the virtual file layer: entries as paths, the folders
// their names imply, streams that inflate as they are read, and the refusals
// of a read-only layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exception.h"
#include "storage/uvirtuallayer_stream.h"
#include "storage/uvirtuallayer_zip.h"
#include "support/hwpx_builder.h"
#include "support/test_io.h"

namespace korvix {
namespace {

using namespace fixtures;

std::string Digits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

class ZipLayer : public testing::Test {
 protected:
  ZipLayer()
      : file_(BuildZip({{"mimetype", "application/hwp+zip", false},
                        {"Contents/section0.xml", Digits(200000)},
                        {"Contents/sub/", "", false},
                        {"Contents/stored.bin", "stored bytes", false},
                        {"Preview/PrvText.txt", "preview"}})),
        layer_(&file_) {}
  void SetUp() override { ASSERT_TRUE(layer_.Initialize()); }

  TMemoryStream file_;
  TVirtualLayer_ZIP layer_;
};

TEST_F(ZipLayer, NamesAreFilesAndTheirFoldersFolders) {
  EXPECT_TRUE(layer_.FileExists("/mimetype"));
  EXPECT_TRUE(layer_.FileExists("/Contents"));
  EXPECT_TRUE(layer_.FileExists("/Contents/section0.xml"));
  EXPECT_FALSE(layer_.FileExists("/contents/section0.xml"));
  EXPECT_FALSE(layer_.FileExists("/Contents/"));
  const auto root = layer_.FindList("/", "*");
  std::vector<std::string> names;
  for (size_t i = 0; i < root->Count(); ++i)
    names.push_back((*root)[i].Name + ((*root)[i].IsFolder ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"Contents/", "Preview/", "mimetype"}));
  const auto contents = layer_.FindList("/Contents/", "*.xml");
  ASSERT_EQ(contents->Count(), 1u);
  EXPECT_EQ((*contents)[0].Name, "section0.xml");
  EXPECT_EQ((*contents)[0].Size, 200000);
  EXPECT_EQ(layer_.FindList("/Contents/sub/", "*")->Count(), 0u);
  EXPECT_EQ(layer_.FindList("/Nowhere/", "*")->Count(), 0u);
  EXPECT_EQ(layer_.CreateStream("/Contents/missing.xml", kOpenRead), nullptr);
  EXPECT_EQ(layer_.CreateStream("/Contents", kOpenRead), nullptr);
  EXPECT_EQ(layer_.CreateStream("/mimetype", kOpenCreate), nullptr);
}

TEST_F(ZipLayer, StreamsInflateAsTheyAreRead) {
  const std::string expected = Digits(200000);
  // Pieces that straddle the decoder's blocks.
  EXPECT_EQ(ReadLayerStream(layer_, "/Contents/section0.xml", 7777).value_or(""), expected);
  EXPECT_EQ(ReadLayerStream(layer_, "Contents//stored.bin", 5).value_or(""), "stored bytes");
  auto stream = layer_.CreateStream("/Contents/section0.xml", kOpenRead);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->GetSize(), 200000);
  EXPECT_EQ(stream->GetPosition(), 0);
  char bytes[8];
  stream->SetPosition(123456);  // forward: read and dropped
  ASSERT_EQ(stream->Read(bytes, 8), 8);
  EXPECT_EQ(std::string(bytes, 8), expected.substr(123456, 8));
  stream->SetPosition(10);  // backward: reopened
  ASSERT_EQ(stream->Read(bytes, 8), 8);
  EXPECT_EQ(std::string(bytes, 8), expected.substr(10, 8));
  EXPECT_EQ(stream->Seek(-4, TSeekOrigin::End), 199996);
  EXPECT_EQ(stream->Read(bytes, 8), 4);
  EXPECT_EQ(stream->Read(bytes, 8), 0);
  stream->SetPosition(1000);
  ASSERT_EQ(stream->Read(bytes, 4), 4);
  EXPECT_EQ(stream->GetSize(), 200000);  // leaves the position where it was
  ASSERT_EQ(stream->Read(bytes + 4, 4), 4);
  EXPECT_EQ(std::string(bytes, 8), expected.substr(1000, 8));
  stream->SetPosition(300000);
  EXPECT_EQ(stream->Read(bytes, 8), 0);
  EXPECT_THROW(stream->Seek(-1, TSeekOrigin::Beginning), EStreamError);
  EXPECT_THROW(stream->Write(bytes, 1), EStreamError);
  EXPECT_THROW(layer_.DeleteFile("/mimetype"), Exception);
  EXPECT_THROW(layer_.DoMakeFolder("/x"), Exception);
}

TEST(ZipLayerOpen, WhatLibzipCannotOpenIsNoLayer) {
  for (const std::string& bytes :
       {std::string("PK\x03\x04 not an archive", 20), BuildZip({{"a", "b"}}).substr(0, 30)}) {
    TMemoryStream file(bytes);
    TVirtualLayer_ZIP layer(&file);
    EXPECT_FALSE(layer.Initialize());
    EXPECT_FALSE(layer.OpenError().empty());
    EXPECT_FALSE(layer.FileExists("/a"));
  }
  // libzip takes an empty source for an empty archive.
  TMemoryStream empty;
  TVirtualLayer_ZIP layer(&empty);
  EXPECT_TRUE(layer.Initialize());
  EXPECT_EQ(layer.FindList("/", "*")->Count(), 0u);
}

// All entries of one package inflate to at most max(64 MiB, 128 × the
// package) together, however each one keeps to its own bound; layers over
// one package (one per worker) count together.
TEST(ZipLayerBudget, AllEntriesTogetherInflateInProportion) {
  std::vector<TZipEntry> entries;
  for (const char* name : {"a", "b", "c"}) {
    entries.push_back(RepeatedEntry(name, "", ' ', int64_t{30} << 20, ""));
  }
  TMemoryStream file(BuildZip(entries));
  TVirtualLayer_ZIP first(&file);
  TVirtualLayer_ZIP second(&file);
  second.ShareDecodedBudget(first);
  ASSERT_TRUE(first.Initialize());
  ASSERT_TRUE(second.Initialize());
  EXPECT_EQ(ReadLayerStream(first, "/a", 1 << 20).value_or("").size(), size_t{30} << 20);
  EXPECT_EQ(ReadLayerStream(second, "/b", 1 << 20).value_or("").size(), size_t{30} << 20);
  try {
    ReadLayerStream(first, "/c", 1 << 20);
    ADD_FAILURE() << "read past the package's bound";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), kDecodedOutOfProportion);
  }
  // A layer of its own has its own budget.
  TVirtualLayer_ZIP alone(&file);
  ASSERT_TRUE(alone.Initialize());
  EXPECT_EQ(ReadLayerStream(alone, "/c", 1 << 20).value_or("").size(), size_t{30} << 20);
}

}  // namespace
}  // namespace korvix
