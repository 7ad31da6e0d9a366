// A small compound-file writer for tests, written independently of the
// product's container code: it lays out a whole container in one pass (mini
// stream and mini FAT for small streams, regular chains, FAT, DIFAT when the
// FAT outgrows the header, balanced sibling trees) and tells where every
// structure landed, so that tests can corrupt one field at a computed offset.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvix::fixtures {

// One stream of the container; "BodyText/Section0" implies the storage BodyText.
struct CfbStream {
  std::string path;
  std::string data;
};

struct CfbOptions {
  unsigned sectorShift = 9;
  unsigned majorVersion = 3;
  uint32_t miniCutoff = 4096;
  // Place the sectors in a scrambled (seeded) order, so that every chain runs
  // out of order through the file.
  bool shuffleSectors = false;
  uint32_t seed = 1;
  // Directory IDs left free (zero name length, type 0, no links) among the
  // live entries, which take the other IDs in pre-order; each must be above 0
  // and below the number of live entries plus free ones.
  std::vector<uint32_t> freeEntries;
};

inline constexpr uint32_t kCfbFreeSect = 0xFFFFFFFF;
inline constexpr uint32_t kCfbEndOfChain = 0xFFFFFFFE;
inline constexpr uint32_t kCfbFatSect = 0xFFFFFFFD;
inline constexpr uint32_t kCfbDifSect = 0xFFFFFFFC;
inline constexpr uint32_t kCfbNoStream = 0xFFFFFFFF;

// Object types and the colour of a directory entry.
inline constexpr uint8_t kCfbTypeStorage = 1;
inline constexpr uint8_t kCfbTypeStream = 2;
inline constexpr uint8_t kCfbTypeRoot = 5;
inline constexpr uint8_t kCfbBlack = 1;

// Byte offsets of header fields.
namespace cfbhdr {
inline constexpr uint64_t kSignature = 0;
inline constexpr uint64_t kMinorVersion = 24;
inline constexpr uint64_t kMajorVersion = 26;
inline constexpr uint64_t kByteOrder = 28;
inline constexpr uint64_t kSectorShift = 30;
inline constexpr uint64_t kMiniSectorShift = 32;
inline constexpr uint64_t kNumDirSectors = 40;
inline constexpr uint64_t kNumFatSectors = 44;
inline constexpr uint64_t kFirstDirSector = 48;
inline constexpr uint64_t kMiniCutoff = 56;
inline constexpr uint64_t kFirstMiniFatSector = 60;
inline constexpr uint64_t kNumMiniFatSectors = 64;
inline constexpr uint64_t kFirstDifatSector = 68;
inline constexpr uint64_t kNumDifatSectors = 72;
inline constexpr uint64_t kDifat = 76;
}  // namespace cfbhdr

// Byte offsets of fields inside a 128-byte directory entry.
namespace cfbdir {
inline constexpr uint64_t kName = 0;
inline constexpr uint64_t kNameLength = 64;
inline constexpr uint64_t kType = 66;
inline constexpr uint64_t kColour = 67;
inline constexpr uint64_t kLeft = 68;
inline constexpr uint64_t kRight = 72;
inline constexpr uint64_t kChild = 76;
inline constexpr uint64_t kStart = 116;
inline constexpr uint64_t kSize = 120;
inline constexpr uint64_t kSizeHigh = 124;
}  // namespace cfbdir

struct CfbEntryInfo {
  uint32_t index = 0;  // directory ID
  bool isStorage = false;
  bool inMiniStream = false;
  std::vector<uint32_t> chain;  // regular sectors, or mini sectors when inMiniStream
};

// The container and where its parts are.
struct CfbImage {
  std::string bytes;
  uint32_t sectorSize = 512;
  uint32_t miniSectorSize = 64;
  std::vector<uint32_t> fatSectors;    // in DIFAT order
  std::vector<uint32_t> difatSectors;  // in chain order
  std::vector<uint32_t> directoryChain;
  std::vector<uint32_t> miniFatChain;
  std::vector<uint32_t> miniStreamChain;
  std::map<std::string, CfbEntryInfo> entries;  // by path ("" is the root)

  uint64_t SectorOffset(uint32_t sector) const;
  // Offset of directory entry `index` (0 is the root).
  uint64_t EntryOffset(uint32_t index) const;
  uint64_t EntryOffset(const std::string& path) const { return EntryOffset(entries.at(path).index); }
  // Offset of the FAT entry that describes `sector`.
  uint64_t FatEntryOffset(uint32_t sector) const;
  // Offset of the mini FAT entry that describes mini sector `mini`.
  uint64_t MiniFatEntryOffset(uint32_t mini) const;

  void PatchU8(uint64_t offset, uint8_t value);
  void PatchU16(uint64_t offset, uint16_t value);
  void PatchU32(uint64_t offset, uint32_t value);
};

CfbImage BuildCfbImage(const std::vector<CfbStream>& streams, const CfbOptions& options = {});

inline std::string BuildCfb(const std::vector<CfbStream>& streams, const CfbOptions& options = {}) {
  return BuildCfbImage(streams, options).bytes;
}

// Pathological but well-formed shapes, for benchmarks and regression inputs.
// Storages nested `depth` deep below the root ("d0/d1/.../dN"), the deepest
// entry a stream holding "leaf".
std::string BuildDeepStorages(uint32_t depth);
enum class CfbTreeShape { kBalanced, kChain };
// `count` streams "e0" ... in the root (every one holding a few bytes), their
// sibling tree balanced or one long chain of right links.
std::string BuildWideFolder(uint32_t count, CfbTreeShape shape);

// Every stream of a container as the product's reader sees it: path ->
// bytes, a stream that cannot be read left out; nullopt when the container
// cannot be opened or listed. (Uses the library; the writer above does not.)
std::optional<std::map<std::string, std::string>> CfbSnapshot(const std::string& container);
// What is wrong with a put of data at path that turned `before` into the
// container `after`: empty when the written stream reads back and every
// other stream that could be read before reads the same.
std::string CfbPutProblem(const std::map<std::string, std::string>& before, const std::string& after,
                          const std::string& path, const std::string& data);

// Deterministic filler bytes for stream contents.
std::string PatternBytes(size_t size, uint32_t seed);

}  // namespace korvix::fixtures
