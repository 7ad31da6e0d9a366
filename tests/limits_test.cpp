// Resource bounds: a deflate bomb stops at the decoded-size limit, and sizes
// claimed by a file (a 4 GiB stream in a 3 KiB container, a 4 GiB length
// trailer) never become an allocation. Peak memory is measured around each
// load; every case must stay far below what the file claims.
#include "base/limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "base/exception.h"
#include "base/lereader.h"
#include "base/stream.h"
#include "hwp/uhwpfile.h"
#include "hwp/uhwpfile_hwp3.h"
#include "hwp/uhwpfile_hwp5.h"
#include "hwp/uhwpfile_inflate.h"
#include "support/cfb_writer.h"
#include "support/deflate_bombs.h"
#include "support/hwp3_writer.h"
#include "support/hwp5_builder.h"

namespace korvix {
namespace {

using namespace fixtures;

int64_t PeakRssBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

// Far below any claim these tests make, far above what a load needs.
constexpr int64_t kRssSlack = int64_t{256} << 20;

std::string Inflated(const std::string& raw) {
  TMemoryStream source(raw), target;
  InflateStream(source, target);
  return {reinterpret_cast<const char*>(target.Memory()), target.Length()};
}

TEST(Limits, RepeatedBlocksInflateToTheZeros) {
  const std::string raw = ZeroBomb("head", 3, "tail");
  const std::string decoded = Inflated(raw);
  ASSERT_EQ(decoded.size(), 8u + (3u << 20));
  EXPECT_EQ(decoded.substr(0, 4), "head");
  EXPECT_EQ(decoded.substr(decoded.size() - 4), "tail");
  EXPECT_EQ(decoded.find_first_not_of('\0', 4), decoded.size() - 4);
}

TEST(Limits, InflateStreamStopsAtItsBound) {
  // 64 MiB of zeros in about 64 KiB, against a 1 MiB bound.
  TMemoryStream source(ZeroBomb("", 64, "")), target;
  try {
    InflateStream(source, target, int64_t{1} << 20);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), kDecodedTooLarge);
  }
  EXPECT_LE(target.GetSize(), int64_t{1} << 20);
}

// Every decoded stream is bounded by 128 times its compressed size (64 MiB at
// least), long before the 1 GiB cap: a bomb of 100 MiB of zeros in about
// 100 KiB ends at 64 MiB with its own message, wherever it sits, and the text
// read before it is what a sink received.
TEST(Limits, SmallBombsEndOutOfProportion) {
  struct TCase {
    TBombPlace place;
    const char16_t* delivered;
  };
  const TCase cases[] = {
      {TBombPlace::kDocInfo, u""},
      {TBombPlace::kSection, u""},
      {TBombPlace::kBehindTrailer, u""},
      {TBombPlace::kHwp3Body, u"before"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(BombPlaceName(c.place));
    const std::string bytes = BombDocument(c.place, 100);
    ASSERT_LT(bytes.size(), size_t{128} << 10);
    const int64_t before = PeakRssBytes();
    TMemoryStream stream(bytes);
    std::u16string text;
    TStringSink sink(text);
    try {
      LoadHwpDocument(stream, sink);
      ADD_FAILURE() << "the whole bomb was decoded";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), kDecodedOutOfProportion);
    }
    // The bound's 64 MiB and one buffer of the reader.
    EXPECT_LT(PeakRssBytes() - before, int64_t{96} << 20);
    EXPECT_EQ(text, c.delivered);
  }
}

// Real proportions stay readable: 127 times the compressed size decodes.
TEST(Limits, DecodedBoundFollowsTheCompressedSize) {
  EXPECT_EQ(DecodedBound(0), kDecodedGraceBytes);
  EXPECT_EQ(DecodedBound(int64_t{1} << 19), kDecodedGraceBytes);
  EXPECT_EQ(DecodedBound(int64_t{1} << 21), int64_t{256} << 20);
  EXPECT_EQ(DecodedBound(int64_t{1} << 30), kMaxDecodedBytes);
  // 600 MiB of zeros in about 600 KiB (and a trailer of 0): out of
  // proportion at about 75 MiB.
  const std::string raw = ZeroBomb("", 600, "") + std::string(4, '\0');
  const TDecodedLimit limit = DecodedLimitFor(static_cast<int64_t>(raw.size()));
  EXPECT_STREQ(limit.message, kDecodedOutOfProportion);
  TMemoryStream source(raw), target;
  try {
    InflateStream(source, target);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), kDecodedOutOfProportion);
  }
  EXPECT_EQ(target.GetSize(), limit.bytes);
}

// An HWP 3.0 body of 1 GiB + 1 MiB decoded bytes (about 1 MiB compressed)
// that the reader would only skip: a data block claims them all. The body is
// streamed, so memory stays small; the bound (128 times the compressed size)
// stops the decoding itself.
TEST(Limits, Hwp3DeflateBombStopsAtTheLimit) {
  const std::string marker = "<<skipped data begins here>>";
  const int64_t bombMiB = (kMaxDecodedBytes >> 20) + 1;
  Hwp3Element block = Hwp3Control(5);
  block.payload = marker;
  block.length = static_cast<int32_t>(marker.size() + (bombMiB << 20));
  Hwp3Paragraph paragraph = Hwp3Para(u"before");
  paragraph.elements.push_back(block);
  Hwp3Document doc;
  doc.body = {paragraph, Hwp3Para(u"after")};
  const std::string body = Hwp3Body(doc);
  const size_t cut = body.find(marker) + marker.size();
  ASSERT_NE(body.find(marker), std::string::npos);

  std::string file = Hwp3File(doc, body).substr(0, Hwp3BodyOffset(doc));
  file[kHwp3CompressionFlagOffset] = 1;
  file += ZeroBomb(body.substr(0, cut), bombMiB, body.substr(cut));
  ASSERT_LT(file.size(), size_t{4} << 20);

  const int64_t before = PeakRssBytes();
  TMemoryStream stream(file);
  THWPFile3 reader;
  try {
    reader.LoadFromStream(stream);
    FAIL() << "the whole body was decoded";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), kDecodedOutOfProportion);
  }
  EXPECT_LT(PeakRssBytes() - before, kRssSlack);
}

struct TClaim {
  const char* what;
  bool compressed;
  uint32_t entrySize;   // 0: the directory's true size
  uint32_t trailer;     // 0: the true decoded length
  const char* message;  // nullptr: text or any error
};

// HWP 5.0 documents that claim 4 GiB somewhere in a few KiB.
TEST(Limits, Hwp5ClaimedSizesAreNeverAllocated) {
  const TClaim claims[] = {
      {"stream size 4 GiB in the directory, stored", false, 0xFFFFFFFF, 0, nullptr},
      {"stream size 4 GiB in the directory, compressed", true, 0xFFFFFFFF, 0, nullptr},
      {"stream size just past 1 GiB", false, 0x40000001, 0, kDecodedTooLarge},
      {"length trailer 4 GiB", true, 0, 0xFFFFFFFF, kStreamReadError},
      {"length trailer 1 GiB", true, 0, 0x40000000, kStreamReadError},
  };
  const std::string records = HwpParagraph(u"text") + HwpRecordClaiming(kHwpTagParaText, 0, 0xFFFFF, "ab");
  for (const TClaim& claim : claims) {
    SCOPED_TRACE(claim.what);
    std::string section = claim.compressed ? HwpCompress(records) : records;
    if (claim.trailer) StoreU32LE(section.data() + section.size() - 4, claim.trailer);
    const uint32_t flags = claim.compressed ? kHwpFlagCompressed : 0;
    CfbImage image =
        BuildCfbImage({{"FileHeader", HwpFileHeader(flags)},
                       {"DocInfo", claim.compressed ? HwpCompress(HwpDocInfo(1)) : HwpDocInfo(1)},
                       {"BodyText/Section0", section}});
    if (claim.entrySize)
      image.PatchU32(image.EntryOffset("BodyText/Section0") + cfbdir::kSize, claim.entrySize);

    const int64_t before = PeakRssBytes();
    TMemoryStream stream(image.bytes);
    THWPFile5 reader;
    try {
      reader.LoadFromStream(stream);
      EXPECT_EQ(claim.message, nullptr) << "loaded, expected " << claim.message;
    } catch (const Exception& e) {
      if (claim.message) {
        EXPECT_STREQ(e.what(), claim.message);
      }
    }
    EXPECT_LT(PeakRssBytes() - before, kRssSlack);
  }
}

}  // namespace
}  // namespace korvix
