// Damaged containers: a valid container from the test writer with one field
// changed at a computed offset, and the exact outcome expected.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <random>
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

using fixtures::CfbImage;
using fixtures::PatternBytes;
namespace hdr = fixtures::cfbhdr;
namespace dir = fixtures::cfbdir;

// Stands for an unallocated sector in a FAT link, and for an unused slot when written into the
// header's DIFAT.
constexpr uint32_t kFree = fixtures::kCfbFreeSect;

// Small: 100 bytes (2 mini sectors). Big: 10 regular sectors. Plus A, B, C.
CfbImage Sample() {
  // Big is 5096 bytes, above the 4096-byte mini stream cutoff, so it takes ten 512-byte sectors
  // (5120 bytes). The other four streams fall below the cutoff and share the mini stream: 2 + 1 +
  // 1 + 1 = 5 mini sectors, or 320 bytes. The sizes in the tables below depend on these numbers.
  return fixtures::BuildCfbImage({{"Small", PatternBytes(100, 1)},
                                  {"Big", PatternBytes(4096 + 1000, 2)},
                                  {"A", "a"},
                                  {"B", "bb"},
                                  {"C", "ccc"}});
}

// The Init values end a case at Initialize: it returns false, or it throws. The other four need
// Initialize to return true and then judge one read or lookup.
enum class Expect { InitFalse, InitError, ReadError, ReadSize, Exists, Missing };

// The last three fields have defaults, so a row gives only what its outcome uses. Rows are filled
// by position, which makes the field order part of the table format.
struct FaultCase {
  const char* name;
  // Receives the whole image with its recorded chains and entry indexes, so a row can compute its
  // offset instead of hard-coding one.
  std::function<void(CfbImage&)> corrupt;
  Expect expect;
  const char* path = "";     // stream read or looked up
  const char* message = "";  // expected error text
  int64_t size = 0;          // bytes a read delivers
};

// A missing stream raises std::runtime_error, which the handlers for Exception do not catch. It
// therefore fails the test instead of passing for the damage error a case expects.
std::string ReadOrThrow(TVirtualLayer& layer, const std::string& path) {
  auto bytes = fixtures::ReadLayerStream(layer, path, 4096);
  if (!bytes) throw std::runtime_error("missing " + path);
  return *bytes;
}

// Results are worked out from Sample. A huge claimed size on Big's intact chain delivers what the
// chain holds, 10 * 512 = 5120 bytes, while an untouched size gives 5096. The link 109 * 128 + 5 =
// 13957 lies past the 109 * 128 = 13952 sectors that the header's 109 DIFAT slots can cover, at
// 128 links per 512-byte FAT sector.
const FaultCase kCases[] = {
    {"signature", [](CfbImage& c) { c.PatchU8(hdr::kSignature, 0xD1); }, Expect::InitFalse},
    {"major version 2", [](CfbImage& c) { c.PatchU16(hdr::kMajorVersion, 2); }, Expect::InitError, "",
     "OLE file version 2 not supported."},
    {"byte order ignored", [](CfbImage& c) { c.PatchU16(hdr::kByteOrder, 0x1234); }, Expect::ReadSize, "/Big",
     "", 5096},
    {"sector shift 2", [](CfbImage& c) { c.PatchU16(hdr::kSectorShift, 2); }, Expect::InitError, "",
     "OLE sector shift 2 not supported."},
    {"sector shift 30", [](CfbImage& c) { c.PatchU16(hdr::kSectorShift, 30); }, Expect::InitError, "",
     "OLE sector shift 30 not supported."},
    {"mini sectors larger than sectors", [](CfbImage& c) { c.PatchU16(hdr::kMiniSectorShift, 10); },
     Expect::InitError, "", "OLE mini sector shift 10 not supported."},
    {"chain runs into a free sector",
     [](CfbImage& c) { c.PatchU32(c.FatEntryOffset(c.entries["Big"].chain[0]), kFree); }, Expect::ReadError,
     "/Big", "Damaged stream"},
    {"chain loops, size beyond the file",
     [](CfbImage& c) {
       const auto& chain = c.entries["Big"].chain;
       // The last link now points back to the first sector, so the chain has no end marker.
       c.PatchU32(c.FatEntryOffset(chain.back()), chain.front());
       // With the old size of 5096 the read would finish within the ten sectors and not notice the
       // loop. The larger size makes it follow the chain past its tenth sector.
       c.PatchU32(c.EntryOffset("Big") + dir::kSize, 0xFFFFFFF0);
     },
     Expect::ReadError, "/Big", "Damaged stream"},
    {"short chain, huge size", [](CfbImage& c) { c.PatchU32(c.EntryOffset("Big") + dir::kSize, 0xFFFFFFF0); },
     Expect::ReadSize, "/Big", "", 10 * 512},
    {"directory chain loops",
     [](CfbImage& c) { c.PatchU32(c.FatEntryOffset(c.directoryChain.back()), c.directoryChain.front()); },
     Expect::InitError, "", "Damaged stream"},
    {"DIFAT chain loops",
     [](CfbImage& c) {
       // Turn Big's first sector into a DIFAT sector that links to itself.
       const uint32_t s = c.entries["Big"].chain[0];
       // The last four bytes of a DIFAT sector hold the number of the next one, hence sectorSize -
       // 4.
       c.PatchU32(c.SectorOffset(s) + c.sectorSize - 4, s);
       // The header has to name the sector too, or the loop would not be reached.
       c.PatchU32(hdr::kFirstDifatSector, s);
     },
     Expect::InitError, "", "Damaged stream"},
    {"DIFAT sector beyond the file", [](CfbImage& c) { c.PatchU32(hdr::kFirstDifatSector, 100000); },
     Expect::InitError, "", "Stream read error"},
    {"FAT sector missing from the DIFAT", [](CfbImage& c) { c.PatchU32(hdr::kDifat, kFree); },
     Expect::InitError, "", "Damaged stream"},
    {"link into a DIFAT block never loaded",
     [](CfbImage& c) { c.PatchU32(c.FatEntryOffset(c.directoryChain.back()), 109 * 128 + 5); },
     Expect::InitError, "", "Damaged stream"},
    {"mini chain leaves the mini FAT",
     [](CfbImage& c) { c.PatchU32(c.MiniFatEntryOffset(c.entries["Small"].chain[0]), 0x00FFFFFF); },
     Expect::ReadError, "/Small", "MiniFAT internal structure damaged"},
    {"mini chain loops beyond the mini stream",
     [](CfbImage& c) {
       const auto& chain = c.entries["Small"].chain;
       // Small has two mini sectors, so the second now leads back to the first.
       c.PatchU32(c.MiniFatEntryOffset(chain.back()), chain.front());
       // 4000 stays under the 4096 cutoff, so the stream is still looked up in the mini FAT. It
       // needs 63 mini sectors where the container has 5, which forces the read around the loop.
       c.PatchU32(c.EntryOffset("Small") + dir::kSize, 4000);
     },
     Expect::ReadError, "/Small", "Damaged stream"},
    {"root claims a huge mini stream",
     [](CfbImage& c) { c.PatchU32(c.EntryOffset(0) + dir::kSize, 0xFFFFFFF0); }, Expect::ReadSize, "/Small",
     "", 100},
    {"mini stream cut short", [](CfbImage& c) { c.PatchU32(c.EntryOffset("Small") + dir::kStart, 1000); },
     Expect::ReadSize, "/Small", "", 0},
    {"sibling links to itself",
     [](CfbImage& c) {
       const uint32_t a = c.entries["A"].index;
       // A walk that follows left links without noting where it has been would not get past this
       // entry.
       c.PatchU32(c.EntryOffset(a) + dir::kLeft, a);
       c.PatchU32(c.EntryOffset(a) + dir::kRight, c.entries["B"].index);
     },
     Expect::Missing, "/Nothing"},
    {"child link past the directory", [](CfbImage& c) { c.PatchU32(c.EntryOffset(0) + dir::kChild, 5000); },
     Expect::Missing, "/A"},
    {"zero name length frees the entry",
     [](CfbImage& c) { c.PatchU16(c.EntryOffset(c.entries["A"].index) + dir::kNameLength, 0); },
     Expect::Missing, "/A"},
    {"name length ignored by lookups",
     [](CfbImage& c) { c.PatchU16(c.EntryOffset(c.entries["C"].index) + dir::kNameLength, 40); },
     Expect::Exists, "/C"},
};

// Holds no state of its own; the class only ties the table rows to the test body.
class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, EndsAsExpected) {
  const FaultCase& k = GetParam();
  CfbImage img = Sample();
  k.corrupt(img);
  TMemoryStream source(img.bytes);
  // The layer gets a pointer to source, so source is declared first and destroyed last.
  TVirtualLayer_OLE layer(&source);
  bool ok = false;
  try {
    ok = layer.Initialize();
    // Reached when Initialize returns at all, whether true or false, so a case that expects an
    // error fails here.
    ASSERT_NE(k.expect, Expect::InitError) << "no error";
  } catch (const Exception& e) {
    // An error from Initialize in a case that expected something else fails here and shows the
    // error's text.
    ASSERT_EQ(k.expect, Expect::InitError) << e.what();
    EXPECT_STREQ(e.what(), k.message);
    return;
  }
  if (k.expect == Expect::InitFalse) {
    EXPECT_FALSE(ok);
    return;
  }
  // From here on the damage must have gone unnoticed at opening and may show only in the read or
  // lookup.
  ASSERT_TRUE(ok);
  switch (k.expect) {
    case Expect::ReadError:
      try {
        ReadOrThrow(layer, k.path);
        // FAIL leaves the test function at once, so the comparison of the bytes below is not
        // reached.
        FAIL() << "no error";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), k.message);
      }
      break;
    case Expect::ReadSize:
      EXPECT_EQ(static_cast<int64_t>(ReadOrThrow(layer, k.path).size()), k.size);
      break;
    case Expect::Exists:
      EXPECT_TRUE(layer.FileExists(k.path));
      break;
    case Expect::Missing:
      EXPECT_FALSE(layer.FileExists(k.path));
      // Sample has five streams, all in the root. Damaged links may hide some of them, but more
      // than five items would mean that an entry was listed twice.
      EXPECT_LE(layer.FindList("/", "*")->Count(), 5u);
      break;
    // Only InitFalse and InitError remain, and both have ended the test above.
    default:
      break;
  }
  // Whatever happened, the container's bytes are untouched.
  EXPECT_EQ(std::string(source.Bytes().begin(), source.Bytes().end()), img.bytes);
}

INSTANTIATE_TEST_SUITE_P(Containers, Faults, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  // GoogleTest accepts only letters, digits and underscores in these names, so "sector shift 2"
  // becomes "sector_shift_2". The cast matters because isalnum is undefined for negative char
  // values. Row names must stay distinct after the replacement.
  for (const char* p = info.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
});

}  // namespace
}  // namespace korvix

namespace korvix {
namespace {

// Damage a write would spread: the write is refused before anything changes,
// while reading goes on as before.
struct WriteCheckCase {
  const char* name;
  std::function<void(CfbImage&)> corrupt;
  const char* detail;  // start of the detail
};

// These rows differ from the first table in that Initialize must accept each of them; the damage
// surfaces only when a write is asked for. In "size beyond the chain", for example, Big claims 20
// * 512 = 10240 bytes while its chain holds 5120.
const WriteCheckCase kWriteChecks[] = {
    {"two streams share a sector",
     [](CfbImage& c) { c.PatchU32(c.EntryOffset("Big") + dir::kStart, c.directoryChain[0]); }, "entry"},
    {"chain runs into the free list",
     [](CfbImage& c) { c.PatchU32(c.FatEntryOffset(c.entries["Big"].chain.back()), kFree); }, "entry"},
    {"size beyond the chain", [](CfbImage& c) { c.PatchU32(c.EntryOffset("Big") + dir::kSize, 20 * 512); },
     "entry"},
    {"FAT sector marked free", [](CfbImage& c) { c.PatchU32(c.FatEntryOffset(c.fatSectors[0]), kFree); },
     "FAT sector"},
    {"mini sector shared",
     [](CfbImage& c) {
       c.PatchU32(c.EntryOffset("A") + dir::kStart, c.entries["Small"].chain[0]);
       // 60 bytes fit in one 64-byte mini sector and stay below the cutoff, so the start above is
       // read as a mini sector number.
       c.PatchU32(c.EntryOffset("A") + dir::kSize, 60);
     },
     "entry"},
    {"entry linked twice",
     [](CfbImage& c) {
       const uint32_t a = c.entries["A"].index;
       // A keeps its place among the siblings and is now also the child of C, so two links lead to
       // it.
       c.PatchU32(c.EntryOffset(c.entries["C"].index) + dir::kChild, a);
     },
     "entry"},
    {"link to the root",
     [](CfbImage& c) { c.PatchU32(c.EntryOffset(c.entries["C"].index) + dir::kChild, 0); }, "entry"},
    {"mini stream cutoff not 4096", [](CfbImage& c) { c.PatchU32(hdr::kMiniCutoff, 10240); },
     "mini stream cutoff"},
    {"file cut off inside a stream",
     [](CfbImage& c) {
       // Keeps just 100 bytes of Big's last sector and drops whatever lies behind it.
       c.bytes.resize(c.SectorOffset(c.entries["Big"].chain.back()) + 100);
       // 9 * 512 + 200 = 4808 bytes still need ten sectors, so size and chain agree. Only the
       // bytes are short: the last sector should supply 200 and has 100.
       c.PatchU32(c.EntryOffset("Big") + dir::kSize, 9 * 512 + 200);
     },
     "entry"},
};

class WriteChecks : public ::testing::TestWithParam<WriteCheckCase> {};

TEST_P(WriteChecks, RefuseBeforeAnyChange) {
  CfbImage img = Sample();
  GetParam().corrupt(img);
  TMemoryStream file(img.bytes);
  TVirtualLayer_OLE layer(&file);
  // Opening must succeed, otherwise the refusals below would say nothing about the check made
  // before writing.
  ASSERT_TRUE(layer.Initialize());
  EXPECT_TRUE(fixtures::ReadLayerStream(layer, "/B").has_value());
  // Covers both kinds of write: a name that does not exist yet and a stream that would be
  // replaced.
  for (const char* path : {"/New", "/B"}) {
    try {
      layer.CreateStream(path, kOpenCreate);
      // Unlike FAIL, ADD_FAILURE does not return, so the second path is tried as well.
      ADD_FAILURE() << path << ": not refused";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), kDamagedNotWritten);
      // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
      // the detail may vary.
      EXPECT_EQ(e.Detail().rfind(GetParam().detail, 0), 0u) << e.Detail();
    }
  }
  // Closing after two refusals must not write anything either, which is why the bytes are compared
  // afterwards.
  layer.Close();
  EXPECT_TRUE(std::string(file.Bytes().begin(), file.Bytes().end()) == img.bytes);
  // The layer must still read after Close.
  EXPECT_EQ(fixtures::ReadLayerStream(layer, "/B").value_or(""), "bb");
}

INSTANTIATE_TEST_SUITE_P(Containers, WriteChecks, ::testing::ValuesIn(kWriteChecks), [](const auto& info) {
  std::string n;
  for (const char* p = info.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
});

// Seeded random damage: every mutant ends in data or an Exception, never a
// crash, a hang or a write to the container.
TEST(FaultsRandom, MutatedContainersEndInDataOrError) {
  // The fixed seed gives the same mutants on each run, so a round number from a failure message
  // can be reproduced.
  std::mt19937 rng(7);
  fixtures::CfbOptions scrambled;
  scrambled.shuffleSectors = true;
  // Even rounds damage Sample, whose streams all sit in the root. Odd rounds damage a container
  // with scrambled sectors and a folder D.
  const std::string bases[] = {Sample().bytes, fixtures::BuildCfb({{"S", PatternBytes(3000, 3)},
                                                                   {"D/E", PatternBytes(9000, 4)},
                                                                   {"D/F", PatternBytes(100, 5)}},
                                                                  scrambled)};
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = bases[round % 2];
    // Between one and eight bytes change per mutant.
    const int flips = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < flips; ++k) {
      // Aim at the header, the FAT and the directory more often than at data.
      const size_t span = rng() % 2 ? std::min<size_t>(bytes.size(), 2048) : bytes.size();
      // About a third of the changes write 0xFF, which steers links towards the high values that
      // the format reserves as markers.
      bytes[rng() % span] = static_cast<char>(rng() % 3 == 0 ? 0xFF : rng());
    }
    TMemoryStream source(bytes);
    try {
      TVirtualLayer_OLE layer(&source);
      // Ends the whole round, so neither the byte comparison nor the write part below runs for
      // this mutant.
      if (!layer.Initialize()) continue;
      std::vector<std::string> folders{"/"};
      // The list grows while it is walked, so it is indexed rather than iterated. The limit of 16
      // folders keeps the walk finite when damaged links make folders contain each other.
      for (size_t f = 0; f < folders.size() && f < 16; ++f) {
        const auto list = layer.FindList(folders[f], "*");
        for (size_t i = 0; i < list->Count(); ++i) {
          const std::string path = folders[f] + (*list)[i].Name;
          if ((*list)[i].IsFolder)
            folders.push_back(path + "/");
          else if (auto s = layer.CreateStream(path, kOpenRead))
            for (char buf[4096]; s->Read(buf, sizeof buf) > 0;) {
            }
        }
      }
    } catch (const Exception&) {
    }
    // Placed after the handler, so it also covers mutants that ended in an Exception. Comparing
    // inside ASSERT_TRUE keeps binary data out of the failure output.
    ASSERT_TRUE(std::string(source.Bytes().begin(), source.Bytes().end()) == bytes) << "round " << round;
    // A put into a damaged container is refused, or it adds the stream
    // and leaves every stream it did not write as it was.
    if (round % 3 == 0) {
      const char* names[] = {"/S", "/New", "/Small"};
      // The name changes with each third round: 0 gives /S, 3 gives /New, 6 gives /Small, 9 gives
      // /S again.
      const std::string path = names[(round / 3) % 3];
      // 5000 bytes go to regular sectors and 300 to the mini stream. Round 9, for instance,
      // replaces the 3000-byte S of the second container with 5000 bytes, which moves it across
      // the cutoff.
      const std::string data = PatternBytes(round % 2 ? 5000 : 300, static_cast<uint32_t>(round));
      const auto before = fixtures::CfbSnapshot(bytes);
      // Without a snapshot there is nothing to compare the result with, so the round is skipped.
      if (!before) continue;
      TMemoryStream target(bytes);
      try {
        TVirtualLayer_OLE layer(&target);
        if (!layer.Initialize()) continue;
        auto s = layer.CreateStream(path, kOpenCreate);
        if (!s) continue;
        s->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
        // Stream and layer are both closed before the target is inspected. An Exception from
        // either close counts as a refusal too.
        s->Close();
        layer.Close();
      } catch (const Exception&) {
        continue;  // refused; the tool works on a copy, so the original is untouched
      }
      // An empty string means no problem was found; comparing with "" puts the problem's text into
      // the failure message.
      ASSERT_EQ(fixtures::CfbPutProblem(*before, std::string(target.Bytes().begin(), target.Bytes().end()),
                                        path, data),
                "")
          << "round " << round;
    }
  }
}

}  // namespace
}  // namespace korvix
