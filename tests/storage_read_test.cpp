// Reading compound files through TVirtualLayer_OLE: containers built in code
// by the independent test writer, at both sector sizes, in order and with
// scrambled sectors; then the layer's lookups, listings, handles and streams.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/exception.h"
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

// A layer over an in-memory copy of a container.
struct Opened {
  // An Exception from Initialize leaves the constructor; a plain refusal only leaves initialized
  // false, so tests can still call the layer.
  explicit Opened(const std::string& bytes) : source(bytes), layer(&source) {
    initialized = layer.Initialize();
  }
  // Must stay ahead of layer: members are built in this order and destroyed in reverse, and the
  // layer is given this stream's address.
  TMemoryStream source;
  TVirtualLayer_OLE layer;
  bool initialized = false;
};

// Pieces that divide no sector size straddle sector boundaries.
std::string ReadAll(TVirtualLayer& layer, const std::string& path) {
  // The placeholder turns a missing stream into an ordinary mismatch with readable output.
  return fixtures::ReadLayerStream(layer, path, 1000).value_or("<missing>");
}

std::vector<CfbStream> EdgeStreams(uint32_t sectorSize) {
  std::vector<CfbStream> streams;
  // The sizes sit on both sides of the 64-byte mini sector, the 4096-byte cutoff and the sector
  // size. With 512-byte sectors, 5 * 512 = 2560 is still below the cutoff; with 4096-byte sectors,
  // 5 * 4096 = 20480 is above it.
  const size_t sizes[] = {0,
                          1,
                          63,
                          64,
                          65,
                          4095,
                          4096,
                          4097,
                          sectorSize - 1u,
                          sectorSize + 1u,
                          5u * sectorSize,
                          5u * sectorSize + 1,
                          100000};
  int i = 0;
  // Braced lists are evaluated from left to right, so the name uses the old i and the pattern the
  // raised one: S0 is filled with seed 1.
  for (size_t size : sizes) streams.push_back({"S" + std::to_string(i++), PatternBytes(size, i)});
  streams.push_back({"FileHeader", PatternBytes(256, 77)});
  streams.push_back({"BodyText/Section0", PatternBytes(3000, 78)});
  streams.push_back({"BodyText/Section1", PatternBytes(70000, 79)});
  // Two folder levels, so a lookup has to descend more than once.
  streams.push_back({"A/B/C", "deep"});
  return streams;
}

struct SectorCase {
  // The sector size as a power of two: 9 gives 512 bytes, 12 gives 4096.
  unsigned shift;
  unsigned major;
  bool shuffle;
};

class SectorSizes : public ::testing::TestWithParam<SectorCase> {
 protected:
  CfbOptions Options() const {
    CfbOptions o;
    o.sectorShift = GetParam().shift;
    o.majorVersion = GetParam().major;
    o.shuffleSectors = GetParam().shuffle;
    return o;
  }
};

TEST_P(SectorSizes, EveryStreamReadsBackWhole) {
  // The edge sizes follow the sector size of the running case.
  const auto streams = EdgeStreams(1u << GetParam().shift);
  Opened c(fixtures::BuildCfb(streams, Options()));
  ASSERT_TRUE(c.initialized);
  for (const auto& s : streams) {
    EXPECT_TRUE(c.layer.FileExists("/" + s.path)) << s.path;
    EXPECT_EQ(ReadAll(c.layer, "/" + s.path), s.data) << s.path;
  }
}

TEST_P(SectorSizes, SeeksAndSizeQueriesKeepReadsRight) {
  const std::string data = PatternBytes(50000, 5);
  Opened c(fixtures::BuildCfb({{"Big", data}}, Options()));
  auto s = c.layer.CreateStream("/Big", kOpenRead);
  ASSERT_TRUE(s);
  // The positions jump backwards too, such as 30000 to 12345 and 49999 to 1, so a chain position
  // remembered from the last read cannot simply be continued.
  const int64_t positions[] = {0, 511, 512, 4095, 4096, 4097, 30000, 12345, 49999, 1};
  for (int64_t pos : positions) {
    s->SetPosition(pos);
    // The size is asked for between positioning and reading on purpose: the query must not move
    // the position.
    EXPECT_EQ(s->GetSize(), 50000);
    EXPECT_EQ(s->GetPosition(), pos);
    char buf[3000];
    const int32_t n = s->Read(buf, sizeof buf);
    // One Read has to fill the buffer across sector borders and falls short only at the end: at
    // 49999 a single byte is left.
    const size_t want = std::min<size_t>(sizeof buf, data.size() - static_cast<size_t>(pos));
    ASSERT_EQ(n, static_cast<int32_t>(want)) << "at " << pos;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), data.substr(static_cast<size_t>(pos), want))
        << "at " << pos;
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, SectorSizes,
                         ::testing::Values(SectorCase{9, 3, false}, SectorCase{9, 3, true},
                                           SectorCase{12, 4, false}, SectorCase{12, 4, true},
                                           SectorCase{12, 3, true}),
                         [](const auto& info) {
                           // Builds names such as Sectors4096V3Scrambled, which differ for each
                           // combination in the list.
                           return "Sectors" + std::to_string(1u << info.param.shift) + "V" +
                                  std::to_string(info.param.major) +
                                  (info.param.shuffle ? "Scrambled" : "InOrder");
                         });

TEST(OleLayer, LookupsAndListings) {
  Opened c(fixtures::BuildCfb({{"FileHeader", "h"},
                               {"DocInfo", "d"},
                               {"BodyText/Section0", "s"},
                               {"A", "1"},
                               {"B", "22"},
                               {"C", "333"}}));
  const struct {
    const char* path;
    bool exists;
  } cases[] = {{"/FileHeader", true},        {"/BodyText", true},           {"/BodyText/", false},
               {"/BodyText/Section0", true}, {"/bodytext/Section0", false}, {"/fileheader", false},
               {"/FileHeader/x", false},     {"/Nothing", false},           {"/", false}};
  // Folders exist as well as streams, but not with a trailing slash. Names are case sensitive, a
  // stream has nothing below it, and the root itself is not found.
  for (const auto& k : cases) EXPECT_EQ(c.layer.FileExists(k.path), k.exists) << k.path;
  EXPECT_EQ(c.layer.CreateStream("/Nothing", kOpenRead), nullptr);
  EXPECT_EQ(c.layer.CreateStream("/FileHeader/x", kOpenRead), nullptr);

  // "?" lets only the one-character names through, which leaves A, B and C.
  auto list = c.layer.FindList("/", "?");
  std::vector<std::string> names;
  for (size_t i = 0; i < list->Count(); ++i) names.push_back((*list)[i].Name);
  // The writer balances siblings: B is the root of A, B, C with A left, C right.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ((*list)[2].Size, 3);
  auto folders = c.layer.FindList("/", "BodyText");
  ASSERT_EQ(folders->Count(), 1u);
  EXPECT_TRUE((*folders)[0].IsFolder);
  EXPECT_EQ((*folders)[0].Size, 0);
  // An unknown folder gives an empty list, not null, and so does a stream used as a folder.
  EXPECT_EQ(c.layer.FindList("/Missing/", "*")->Count(), 0u);
  EXPECT_EQ(c.layer.FindList("/FileHeader/", "*")->Count(), 0u);
}

// With no entries besides the root, opening must succeed and lookups must come back empty.
TEST(OleLayer, RootOnlyContainer) {
  Opened c(fixtures::BuildCfb({}));
  EXPECT_TRUE(c.initialized);
  EXPECT_FALSE(c.layer.FileExists("/FileHeader"));
  EXPECT_EQ(c.layer.FindList("/", "*")->Count(), 0u);
}

TEST(OleLayer, HandlesAndStreams) {
  const std::string data = PatternBytes(256, 3);
  Opened c(fixtures::BuildCfb({{"FileHeader", data}, {"Big", PatternBytes(4096, 4)}}));
  const int32_t h = c.layer.DoOpenFile("/FileHeader", kOpenRead);
  // Handle numbers are part of the expectation: the first open gives 2, and after the close the
  // next open gets 2 again.
  EXPECT_EQ(h, 2);
  EXPECT_TRUE(c.layer.DoCloseFile(h));
  // A handle that is already closed is reported with false, not with an exception.
  EXPECT_FALSE(c.layer.DoCloseFile(h));
  const int32_t big = c.layer.DoOpenFile("/Big", kOpenRead);
  EXPECT_EQ(big, 2);
  EXPECT_EQ(c.layer.DoGetSize(big), 4096);
  EXPECT_EQ(c.layer.DoSeek(0, 0, 0), -1);
  // An unknown handle must return 0 before the buffer is used, since the buffer is null here.
  EXPECT_EQ(c.layer.DoRead(99, nullptr, 5), 0);
  EXPECT_TRUE(c.layer.DoCloseFile(big));

  auto s = c.layer.CreateStream("/FileHeader", kOpenRead);
  char buf[300];
  EXPECT_EQ(s->Read(buf, 256), 256);
  EXPECT_EQ(std::string(buf, 256), data);
  // The first read consumed all 256 bytes, so a read at the end delivers 0 without an error.
  EXPECT_EQ(s->Read(buf, 256), 0);
  EXPECT_EQ(s->Seek(-1, TSeekOrigin::End), 255);
  // Origin 2 counts from the end, the same as TSeekOrigin::End: 256 - 1 = 255.
  EXPECT_EQ(s->Seek(int32_t{-1}, uint16_t{2}), 255);
  // Relative to the position set just before: 255 - 10 = 245.
  EXPECT_EQ(s->Seek(int32_t{-10}, uint16_t{1}), 245);
  EXPECT_EQ(s->GetSize(), 256);
  EXPECT_EQ(s->GetPosition(), 245);
  try {
    s->Write("x", 1);
    FAIL() << "no error";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), "Stream can not be written, open for read only");
  }
  try {
    s->Seek(int32_t{0}, uint16_t{3});
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid Seek mode");
  }
  try {
    // 256 - 257 = -1, one byte before the start.
    s->Seek(-257, TSeekOrigin::End);
    FAIL() << "no error";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), "Trying to move to before beginning of stream.");
  }
  try {
    // The constructor throws for a missing path, whereas CreateStream returns null for one.
    TVirtualLayer_Stream missing(&c.layer, "/Nope", kOpenRead);
    FAIL() << "no error";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), "Unable to open /Nope");
  }
}

TEST(OleLayer, RefusedOperations) {
  Opened c(fixtures::BuildCfb({{"A", "a"}}));
  // Takes any callable, so operations with different signatures share one check of the error text.
  auto expectRefused = [](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Not implemented or not possible to be done.");
    }
  };
  expectRefused([&] { c.layer.DeleteFile("/A"); });
  expectRefused([&] { c.layer.DoSetSize(2, 0); });
  expectRefused([&] { c.layer.DoMakeFolder("/X"); });
  expectRefused([&] { c.layer.DoRemoveFolder("/X"); });
  // These two answer normally instead of throwing: no free space, and a flush that succeeds.
  EXPECT_EQ(c.layer.DoFreeSpace("/"), 0);
  EXPECT_TRUE(c.layer.DoFlush());
}

TEST(OleLayer, NotACompoundFile) {
  // The first input is one byte shorter than a 512-byte header, the second is long enough but has
  // no signature, and the third is empty.
  const std::string inputs[] = {std::string(511, '\xD0'), std::string(4096, 'x'), std::string()};
  for (const std::string& in : inputs) {
    Opened c(in);
    EXPECT_FALSE(c.initialized);
    // After a failed Initialize, lookups and opens must still answer with false and null.
    EXPECT_FALSE(c.layer.FileExists("/FileHeader"));
    EXPECT_EQ(c.layer.CreateStream("/FileHeader", kOpenRead), nullptr);
  }
}

}  // namespace
}  // namespace korvix
