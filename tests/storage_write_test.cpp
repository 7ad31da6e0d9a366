// Writing compound files: a new container's layout, sector and mini-sector
// allocation, small streams moving to regular sectors, DIFAT growth, and a
// seeded sequence of puts checked against an in-memory model.
#include <gtest/gtest.h>

#include <map>
#include <random>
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

using fixtures::PatternBytes;

std::string Bytes(const TMemoryStream& s) { return std::string(s.Bytes().begin(), s.Bytes().end()); }

uint32_t U32(const std::string& b, size_t off) { return LoadU32LE(b.data() + off); }

// Pieces that divide no sector size straddle sector boundaries.
std::string ReadAll(TVirtualLayer& layer, const std::string& path) {
  return fixtures::ReadLayerStream(layer, path, 777).value_or("<missing>");
}

void Put(TVirtualLayer& layer, const std::string& path, const std::string& data, size_t piece = 1000) {
  auto s = layer.CreateStream(path, kOpenCreate);
  ASSERT_TRUE(s) << path;
  for (size_t at = 0; at < data.size(); at += piece) {
    const size_t n = std::min(piece, data.size() - at);
    ASSERT_EQ(s->Write(data.data() + at, static_cast<int32_t>(n)), static_cast<int32_t>(n));
  }
  s->Close();
}

TEST(CfbWrite, NewContainerLayout) {
  TMemoryStream file;
  {
    TVirtualLayer_OLE layer(&file);
    ASSERT_TRUE(layer.InitializeNew());
    layer.Close();
  }
  const std::string b = Bytes(file);
  ASSERT_EQ(b.size(), 512u * 3);  // header, FAT at sector 0, directory at sector 1
  EXPECT_EQ(b.substr(0, 8), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
  EXPECT_EQ(LoadU16LE(b.data() + olehdr::kMinorVersion), 0x003E);
  EXPECT_EQ(LoadU16LE(b.data() + olehdr::kMajorVersion), 3);
  EXPECT_EQ(LoadU16LE(b.data() + olehdr::kByteOrder), 0xFFFE);
  EXPECT_EQ(LoadU16LE(b.data() + olehdr::kSectorShift), 9);
  EXPECT_EQ(LoadU16LE(b.data() + olehdr::kMiniSectorShift), 6);
  EXPECT_EQ(U32(b, olehdr::kNumFATSectors), 1u);
  EXPECT_EQ(U32(b, olehdr::kFirstDirSector), 1u);
  EXPECT_EQ(U32(b, olehdr::kMiniCutoff), 4096u);
  EXPECT_EQ(U32(b, olehdr::kFirstMiniFATSector), ENDOFCHAIN);
  EXPECT_EQ(U32(b, olehdr::kFirstDIFATSector), ENDOFCHAIN);
  EXPECT_EQ(U32(b, olehdr::kDIFAT), 0u);
  EXPECT_EQ(U32(b, olehdr::kDIFAT + 4), FREESECT);
  EXPECT_EQ(U32(b, 512), FATSECT);
  EXPECT_EQ(U32(b, 516), ENDOFCHAIN);
  EXPECT_EQ(U32(b, 520), FREESECT);
  const auto root = TWCBFStructuredStorageDirectoryEntry::FromBytes(std::span<const uint8_t, oledir::kSize>(
      reinterpret_cast<const uint8_t*>(b.data()) + 1024, oledir::kSize));
  EXPECT_EQ(root.GetName(), u"Root Entry");
  EXPECT_EQ(root.NameLength, 22);
  EXPECT_EQ(root.ObjectType, kObjectRoot);
  EXPECT_EQ(root.StartSector, ENDOFCHAIN);
  EXPECT_EQ(b.substr(1024 + 128, 128), std::string(128, '\0'));
  EXPECT_EQ(b.substr(1024 + 256), std::string(256, '\xFF'));  // padding to a whole sector
}

TEST(CfbWrite, NewStreamEntry) {
  TMemoryStream file;
  TVirtualLayer_OLE layer(&file);
  ASSERT_TRUE(layer.InitializeNew());
  const int32_t h = layer.DoOpenFile("/Data", kOpenCreate);
  EXPECT_EQ(h, 2);
  const auto& e = layer.GetDirectory()[static_cast<size_t>(layer.FindEntry("/Data"))];
  EXPECT_EQ(e.GetName(), u"Data");
  EXPECT_EQ(e.NameLength, 10);
  EXPECT_EQ(e.ObjectType, kObjectStream);
  EXPECT_EQ(e.Colour, kColourBlack);
  EXPECT_EQ(e.LeftSiblingID, kNoEntry);
  EXPECT_EQ(e.ChildID, kNoEntry);
  EXPECT_EQ(e.StartSector, ENDOFCHAIN);
  EXPECT_EQ(layer.DoWrite(h, "abc", 3), 3);
  EXPECT_EQ(e.StreamSize, 0u);  // the entry learns the size at close
  EXPECT_TRUE(layer.DoCloseFile(h));
  EXPECT_EQ(layer.GetDirectory()[static_cast<size_t>(layer.FindEntry("/Data"))].StreamSize, 3u);
  // Refused creations: missing folder, a storage, an empty or over-long name.
  EXPECT_EQ(layer.DoOpenFile("/NoFolder/x", kOpenCreate), 0);
  EXPECT_EQ(layer.DoOpenFile("/", kOpenCreate), 0);
  EXPECT_EQ(layer.DoOpenFile("/" + std::string(32, 'n'), kOpenCreate), 0);
  EXPECT_NE(layer.DoOpenFile("/" + std::string(31, 'n'), kOpenCreate), 0);
}

// New entries keep the sibling tree in the format's order (shorter names
// first, then case-insensitively), so that readers searching it find them.
TEST(CfbWrite, SiblingTreeStaysOrdered) {
  TMemoryStream file;
  TVirtualLayer_OLE layer(&file);
  ASSERT_TRUE(layer.InitializeNew());
  for (const char* name : {"Mid", "b", "A", "Zzzz", "c", "aa", "MIA", "x1"})
    Put(layer, std::string("/") + name, name);
  const auto& dir = layer.GetDirectory();
  std::vector<std::string> inOrder;
  std::vector<uint32_t> stack;
  for (uint32_t n = dir[0].ChildID; n != kNoEntry || !stack.empty();) {
    if (n != kNoEntry) {
      stack.push_back(n);
      n = dir[n].LeftSiblingID;
      continue;
    }
    n = stack.back();
    stack.pop_back();
    std::string name;
    for (char16_t c : dir[n].GetName()) name += static_cast<char>(c);
    inOrder.push_back(name);
    n = dir[n].RightSiblingID;
  }
  EXPECT_EQ(inOrder, (std::vector<std::string>{"A", "b", "c", "aa", "x1", "MIA", "Mid", "Zzzz"}));
}

TEST(CfbWrite, SectorBoundaryWriteLeavesNoUnwrittenSector) {
  TMemoryStream file;
  TFATIndirect fat(&file);
  ASSERT_TRUE(fat.OpenContainer(true));
  TWCBFStreamState s;
  s.Mode = kOpenReadWrite;
  s.Current = kNotLocated;
  const std::string data = PatternBytes(512, 1);
  EXPECT_EQ(fat.StreamWrite(s, data.data(), 512), 512);
  EXPECT_EQ(s.Size, 512);
  EXPECT_EQ(fat.ChainLength(s.Start), 1);
  EXPECT_EQ(fat.StreamWrite(s, "x", 1), 1);
  EXPECT_EQ(fat.ChainLength(s.Start), 2);
  EXPECT_EQ(fat.GetNextSector(s.Start), s.Start + 1);  // extended right after
  // A write far beyond a stream without sectors extends the chain to it.
  TWCBFStreamState t;
  t.Mode = kOpenReadWrite;
  t.Current = kNotLocated;
  fat.StreamSeek(t, 0, 3 * 512 + 10);
  EXPECT_EQ(fat.StreamWrite(t, "y", 1), 1);
  EXPECT_EQ(fat.ChainLength(t.Start), 4);
  EXPECT_EQ(t.Size, 3 * 512 + 11);
}

TEST(CfbWrite, SmallStreamsMoveToRegularSectors) {
  TMemoryStream file;
  TVirtualLayer_OLE layer(&file);
  ASSERT_TRUE(layer.InitializeNew());
  const std::string base = PatternBytes(4000, 2);
  const struct {
    int64_t at;
    std::string data;
    int64_t size;
    bool regular;
  } cases[] = {{4000, PatternBytes(96, 3), 4096, true},
               {100, PatternBytes(200, 4), 4000, false},
               {3990, PatternBytes(105, 5), 4095, false},
               {4094, "tiny", 4098, true}};
  for (const auto& k : cases) {
    Put(layer, "/S", base);
    std::string expect = base;
    expect.resize(std::max(expect.size(), static_cast<size_t>(k.at) + k.data.size()));
    expect.replace(static_cast<size_t>(k.at), k.data.size(), k.data);
    {
      auto s = layer.CreateStream("/S", kOpenReadWrite);
      ASSERT_TRUE(s);
      s->SetPosition(k.at);
      EXPECT_EQ(s->Write(k.data.data(), static_cast<int32_t>(k.data.size())),
                static_cast<int32_t>(k.data.size()));
      EXPECT_EQ(s->GetSize(), k.size);
    }
    EXPECT_TRUE(ReadAll(layer, "/S") == expect) << "write at " << k.at;
    // A stream below the cutoff lives in the mini stream, one at it or above in regular sectors.
    const auto& e = layer.GetDirectory()[static_cast<size_t>(layer.FindEntry("/S"))];
    EXPECT_EQ(e.StreamSize, static_cast<uint32_t>(k.size));
    EXPECT_EQ(layer.Container().IsSmallStream(e.StreamSize), !k.regular);
  }
  // Every mini sector is free again, so a fresh small stream starts at 0.
  Put(layer, "/S", "");
  Put(layer, "/T", "t");
  EXPECT_EQ(layer.GetDirectory()[static_cast<size_t>(layer.FindEntry("/T"))].StartSector, 0u);
}

TEST(CfbWrite, MiniSectorAllocation) {
  TMemoryStream file;
  TFATIndirect fat(&file);
  ASSERT_TRUE(fat.OpenContainer(true));
  const uint32_t perSector = 512 / 4;
  for (uint32_t i = 0; i < perSector; ++i) ASSERT_EQ(fat.AllocateMiniSectors(1), i);
  fat.ReleaseMiniChain(5, FREESECT);
  fat.ReleaseMiniChain(9, FREESECT);
  std::vector<TSectorNumber> list;
  EXPECT_EQ(fat.AllocateMiniSectors(3, &list), 5u);
  EXPECT_EQ(list, (std::vector<TSectorNumber>{5, 9, perSector}));
  EXPECT_EQ(fat.MiniFATStream.Size, 2 * 512);
  try {
    fat.ReleaseMiniChain(2 * perSector, FREESECT);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "MiniFAT internal structure damaged");
  }
}

TEST(CfbWrite, DifatGrowsAtHeaderReach) {
  TMemoryStream file;
  TFATIndirect fat(&file);
  ASSERT_TRUE(fat.OpenContainer(true));
  const uint32_t reach = fat.HeaderReach;
  TSectorNumber last = fat.AllocateSector(0, FREESECT, ENDOFCHAIN);
  while (last + 1 < reach) {
    const TSectorNumber next = fat.AllocateSector(last, last, ENDOFCHAIN);
    ASSERT_GT(next, last);
    last = next;
  }
  EXPECT_EQ(fat.AllocateSector(last, last, ENDOFCHAIN), reach + 2);
  EXPECT_EQ(LoadU32LE(fat.Header.data() + olehdr::kFirstDIFATSector), reach);
  EXPECT_EQ(fat.GetNextSector(reach), DIFSECT);
  EXPECT_EQ(fat.GetNextSector(reach + 1), FATSECT);
  EXPECT_EQ(fat.DIFAT.at(0).at(0), reach + 1);
}

TEST(CfbWrite, ReadOnlyModesAndWriteOnlyModes) {
  TMemoryStream file;
  TVirtualLayer_OLE layer(&file);
  ASSERT_TRUE(layer.InitializeNew());
  Put(layer, "/S", "data");
  const int32_t h = layer.DoOpenFile("/S", kOpenWrite);
  char c;
  try {
    layer.DoRead(h, &c, 1);
    FAIL() << "no error";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), "Stream can not be read, open for write only");
  }
  EXPECT_EQ(layer.DoRead(h, &c, 0), 0);
  layer.DoCloseFile(h);
}

// Puts of random sizes (edges and in-between), in pieces, with rewrites in
// place and reopenings, checked against a model after every few steps.
TEST(CfbWrite, SeededPutsMatchModel) {
  std::mt19937 rng(20261222);
  TMemoryStream file(fixtures::BuildCfb({{"Keep", PatternBytes(7000, 9)}, {"BodyText/Section0", "s0"}}));
  std::map<std::string, std::string> model{{"/Keep", PatternBytes(7000, 9)}, {"/BodyText/Section0", "s0"}};
  const size_t edges[] = {0, 1, 63, 64, 65, 511, 512, 513, 4095, 4096, 4097, 8191, 8192, 20000};
  auto layer = std::make_unique<TVirtualLayer_OLE>(&file);
  ASSERT_TRUE(layer->Initialize());
  auto verify = [&](int step) {
    for (const auto& [path, data] : model)
      ASSERT_TRUE(ReadAll(*layer, path) == data) << path << " step " << step;
  };
  for (int step = 0; step < 300; ++step) {
    const int op = static_cast<int>(rng() % 10);
    const std::string path = (rng() % 3 == 0 ? "/BodyText/N" : "/N") + std::to_string(rng() % 12);
    if (op < 6) {
      const size_t size = rng() % 2 ? edges[rng() % std::size(edges)] : rng() % 30000;
      const std::string data = PatternBytes(size, static_cast<uint32_t>(step));
      Put(*layer, path, data, 1 + rng() % 5000);
      model[path] = data;
    } else if (op < 8 && model.count(path)) {
      // Rewrite part of an existing stream in place (it may grow).
      std::string& m = model[path];
      const size_t at = m.empty() ? 0 : rng() % m.size();
      const std::string data = PatternBytes(rng() % 3000, static_cast<uint32_t>(step) + 7);
      auto s = layer->CreateStream(path, kOpenReadWrite);
      ASSERT_TRUE(s);
      s->SetPosition(static_cast<int64_t>(at));
      s->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
      s->Close();
      if (m.size() < at + data.size()) m.resize(at + data.size());
      m.replace(at, data.size(), data);
    } else if (op == 8) {
      layer->Close();
      layer = std::make_unique<TVirtualLayer_OLE>(&file);
      ASSERT_TRUE(layer->Initialize()) << "step " << step;
    }
    if (step % 20 == 0) verify(step);
  }
  layer->Close();
  layer = std::make_unique<TVirtualLayer_OLE>(&file);
  ASSERT_TRUE(layer->Initialize());
  verify(300);
  size_t listed = layer->FindList("/", "*")->Count() + layer->FindList("/BodyText", "*")->Count();
  EXPECT_EQ(listed, model.size() + 1);  // the BodyText folder itself
}

}  // namespace
}  // namespace korvix
