// Compound File Binary container: the header, the DIFAT and the FAT with its
// one-sector cache, the mini FAT and mini stream, sector-chain streams
// (TFATIndirect), the 128-byte directory entry record and the name mask.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/lereader.h"
#include "base/messages.h"
#include "base/stream.h"

namespace korvix {

using TSectorNumber = uint32_t;

inline constexpr TSectorNumber FREESECT = 0xFFFFFFFF;
inline constexpr TSectorNumber ENDOFCHAIN = 0xFFFFFFFE;
inline constexpr TSectorNumber FATSECT = 0xFFFFFFFD;
inline constexpr TSectorNumber DIFSECT = 0xFFFFFFFC;
// Values from here up are special and end every chain walk.
inline constexpr TSectorNumber kFirstSpecialSector = 0xFFFFFFF0;
// `Current` not located.
inline constexpr TSectorNumber kNotLocated = 0xFFFFFFFF;
inline constexpr uint32_t kNoEntry = 0xFFFFFFFF;

inline bool IsSpecialSector(TSectorNumber s) { return s >= kFirstSpecialSector; }

// Raises "Damaged stream"; the detail says which check fired, and where.
[[noreturn]] void RaiseDamagedStream(std::string detail = {});

// The eight bytes every container begins with.
inline constexpr uint8_t kOleSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Byte offsets of the header fields.
namespace olehdr {
inline constexpr size_t kSignature = 0;
inline constexpr size_t kMinorVersion = 24;
inline constexpr size_t kMajorVersion = 26;
inline constexpr size_t kByteOrder = 28;
inline constexpr size_t kSectorShift = 30;
inline constexpr size_t kMiniSectorShift = 32;
inline constexpr size_t kNumDirSectors = 40;
inline constexpr size_t kNumFATSectors = 44;
inline constexpr size_t kFirstDirSector = 48;
inline constexpr size_t kTransaction = 52;
inline constexpr size_t kMiniCutoff = 56;
inline constexpr size_t kFirstMiniFATSector = 60;
inline constexpr size_t kNumMiniFATSectors = 64;
inline constexpr size_t kFirstDIFATSector = 68;
inline constexpr size_t kNumDIFATSectors = 72;
inline constexpr size_t kDIFAT = 76;
inline constexpr size_t kHeaderDIFATEntries = 109;
inline constexpr size_t kSize = 512;
}  // namespace olehdr

// Byte offsets of the fields of a directory entry.
namespace oledir {
inline constexpr size_t kName = 0;
inline constexpr size_t kNameUnits = 32;  // UTF-16 units of the name field
inline constexpr size_t kNameLength = 64;
inline constexpr size_t kObjectType = 66;
inline constexpr size_t kColour = 67;
inline constexpr size_t kLeftSiblingID = 68;
inline constexpr size_t kRightSiblingID = 72;
inline constexpr size_t kChildID = 76;
inline constexpr size_t kCLSID = 80;
inline constexpr size_t kCLSIDSize = 16;
inline constexpr size_t kStateBits = 96;
inline constexpr size_t kCreationTime = 100;
inline constexpr size_t kModificationTime = 108;
inline constexpr size_t kStartSector = 116;
inline constexpr size_t kStreamSize = 120;
inline constexpr size_t kStreamSizeHigh = 124;
inline constexpr size_t kSize = 128;
}  // namespace oledir

// Object types of a directory entry.
inline constexpr uint8_t kObjectEmpty = 0;
inline constexpr uint8_t kObjectStorage = 1;
inline constexpr uint8_t kObjectStream = 2;
inline constexpr uint8_t kObjectRoot = 5;

// Colours of a directory entry in its red-black sibling tree.
inline constexpr uint8_t kColourRed = 0;
inline constexpr uint8_t kColourBlack = 1;

// Open modes a stream state keeps besides the layer's kOpenRead (0) and
// kOpenCreate (0xFF00): any other mode opens an existing stream as it is.
inline constexpr int32_t kOpenWrite = 1;
inline constexpr int32_t kOpenReadWrite = 2;

// One 128-byte directory entry, decoded field by field (little-endian).
struct TWCBFStructuredStorageDirectoryEntry {
  static constexpr size_t kSize = oledir::kSize;
  std::array<char16_t, oledir::kNameUnits> Name{};
  uint16_t NameLength = 0;
  uint8_t ObjectType = kObjectEmpty;  // kObjectEmpty, kObjectStorage, kObjectStream, kObjectRoot
  uint8_t Colour = kColourRed;
  uint32_t LeftSiblingID = kNoEntry;
  uint32_t RightSiblingID = kNoEntry;
  uint32_t ChildID = kNoEntry;
  std::array<uint8_t, oledir::kCLSIDSize> CLSID{};
  uint32_t StateBits = 0;
  uint64_t CreationTime = 0;
  uint64_t ModificationTime = 0;
  TSectorNumber StartSector = ENDOFCHAIN;
  uint32_t StreamSize = 0;
  uint32_t StreamSizeHigh = 0;

  // A free entry (zero name length or type empty) keeps its slot, so that
  // links through it stay valid, but is never listed or found.
  bool IsFree() const { return NameLength == 0 || ObjectType == kObjectEmpty; }
  // An unused entry as the format writes one: zeros, no links.
  static TWCBFStructuredStorageDirectoryEntry Unused();
  static TWCBFStructuredStorageDirectoryEntry FromBytes(std::span<const uint8_t, kSize> bytes);
  void ToBytes(std::span<uint8_t, kSize> bytes) const;
  // The name up to its first zero unit (at most 32 units).
  std::u16string GetName() const;
  // Stores at most 32 units, zero-filled; NameLength := (units + 1) * 2.
  void SetName(std::u16string_view name);
};

// State of one stream inside the container.
struct TWCBFStreamState {
  TSectorNumber Start = ENDOFCHAIN;
  TSectorNumber Current = ENDOFCHAIN;
  int64_t Position = 0;
  int64_t Size = 0;
  bool Modified = false;
  uint16_t Mode = 0;  // kOpenRead, kOpenWrite, kOpenReadWrite or kOpenCreate
  std::unique_ptr<TMemoryStream> SmallData;
  // A chain position known to be right: sector KnownSector holds the bytes
  // from KnownIndex * SectorSize on. Lets a read after a seek or size query
  // resume there instead of walking the chain from Start again.
  int64_t KnownIndex = -1;
  TSectorNumber KnownSector = kNotLocated;

  TWCBFStreamState() = default;
  TWCBFStreamState(const TWCBFStreamState& other);
  TWCBFStreamState& operator=(const TWCBFStreamState& other);
  TWCBFStreamState(TWCBFStreamState&&) = default;
  TWCBFStreamState& operator=(TWCBFStreamState&&) = default;
};

// A slot of the compound-file layer's open-file table.
struct TWCBFOpenStream {
  int32_t EntryIndex = -1;  // -1: free slot
  TWCBFStreamState State;
};

// Wildcard name mask: "?" one character, "*" any run.
class TMaskFile {
 public:
  explicit TMaskFile(std::string mask) : Mask(std::move(mask)) {}
  bool Matches(const std::string& name) const;

  std::string Mask;
};

class TFATIndirect {
 public:
  explicit TFATIndirect(TStream* stream);
  TFATIndirect(const TFATIndirect&) = delete;
  TFATIndirect& operator=(const TFATIndirect&) = delete;
  // Writes the bookkeeping back as Close does; errors there are lost, so a
  // writer calls Close itself first.
  ~TFATIndirect();

  // Reads the header of an existing container (createNew false) or writes a
  // new one. False when the stream holds no compound file.
  bool OpenContainer(bool createNew);
  // Writes back the FAT cache, the DIFAT sectors and the header when the
  // container changed, and pads the file to whole sectors. Raises on write
  // errors; runs once.
  void Close();

  bool IsSmallStream(int64_t size) const;
  TSectorNumber GetNextSector(TSectorNumber sector);
  void SetFATEntry(TSectorNumber sector, TSectorNumber value);
  int64_t ChainLength(TSectorNumber start);
  TSectorNumber AllocateSector(TSectorNumber hint, TSectorNumber linkFrom, TSectorNumber value);
  void ReleaseChain(TSectorNumber start, TSectorNumber value);
  void ReleaseMiniChain(TSectorNumber start, TSectorNumber value);
  TSectorNumber AllocateMiniSectors(int64_t count, std::vector<TSectorNumber>* list = nullptr);

  // Refuses (kDamagedNotWritten, with the failed check as detail) a
  // container that a write could damage further: a chain that loops, leaves
  // the file or the FAT, runs into the free list or ends in anything but
  // ENDOFCHAIN; a sector or mini sector in two chains; a size beyond its
  // chain. Reads the whole FAT; changes nothing.
  void CheckBeforeWrite(const std::vector<TWCBFStructuredStorageDirectoryEntry>& directory);

  // Stream operations.
  void InitOpenStream(TSectorNumber entryStart, uint16_t openMode, TWCBFStreamState& state,
                      int64_t entrySize);
  void CloseOpenStream(TWCBFStreamState& state);
  int32_t StreamRead(TWCBFStreamState& state, void* buffer, int32_t count);
  int32_t StreamWrite(TWCBFStreamState& state, const void* buffer, int32_t count);
  int64_t StreamSeek(TWCBFStreamState& state, uint16_t origin, int64_t offset);

  uint32_t MiniSectorSize() const { return miniSectorSize_; }
  uint32_t MiniCutoff() const;

  bool Modified = false;
  TSectorNumber CachedFATSector = kNotLocated;
  std::vector<uint8_t> FATCache;
  bool FATCacheDirty = false;
  std::vector<uint8_t> SectorBuffer;
  TStream* Stream;
  std::array<uint8_t, olehdr::kSize> Header{};
  uint32_t SectorSize = 0;
  uint32_t HeaderReach = 0;
  // DIFAT blocks 1, 2, ...; block 0 is the header's own 109 entries.
  std::vector<std::vector<TSectorNumber>> DIFAT;
  uint32_t EntriesPerSector = 0;
  uint32_t FirstSectorOffset = 0;
  TWCBFStreamState DirectoryStream;
  TWCBFStreamState MiniFATStream;
  TWCBFStreamState MiniStream;

 private:
  struct FATPosition {
    uint32_t block, slot, entry;
  };
  FATPosition PositionOf(TSectorNumber sector) const;
  uint64_t FirstSectorOfSlot(uint32_t block, uint32_t slot) const;
  uint32_t SlotsOfBlock(uint32_t block) const;
  TSectorNumber DifatEntry(uint32_t block, uint32_t slot) const;
  void SetDifatEntry(uint32_t block, uint32_t slot, TSectorNumber value);
  // The FAT sector that holds the entry of `sector`; raises "Damaged stream"
  // when the DIFAT has no loaded block or no FAT sector for it.
  TSectorNumber FATSectorOf(TSectorNumber sector, uint32_t* entry);
  void ReadSector(TSectorNumber sector, uint8_t* buffer);
  void WriteSector(TSectorNumber sector, const uint8_t* buffer);
  void LoadFATSector(TSectorNumber f);
  void CommitFATSector(TSectorNumber f);
  void InstallFATSector(TSectorNumber f, const uint8_t* buffer);
  void ApplyCountRule(TSectorNumber c);
  void FlushFATCache();
  void NewFATSector(TSectorNumber f);
  void LoadDIFAT();
  uint32_t CachedEntry(uint32_t entry) const;
  void SetCachedEntry(uint32_t entry, uint32_t value);
  // Takes the FAT sector of (block, slot), creating it when the slot is free.
  TSectorNumber SlotFATSector(uint32_t block, uint32_t slot);
  TSectorNumber Take(uint32_t f, uint32_t entry, TSectorNumber sector, TSectorNumber linkFrom,
                     TSectorNumber value);
  // GetNextSector, answered straight from the cached FAT sector when it
  // holds the entry (the common case of a sequential walk).
  TSectorNumber NextSectorFast(TSectorNumber sector) {
    const uint64_t entry = static_cast<uint64_t>(sector) - coverFirst_;
    if (entry < EntriesPerSector) return LoadU32LE(FATCache.data() + entry * 4);
    return GetNextSector(sector);
  }
  std::vector<uint32_t> ReadWholeMiniFAT();
  // The mini FAT as loading small streams sees it, read once and kept in
  // step with every write of the mini FAT.
  const std::vector<uint32_t>& MiniFATEntries();
  void WriteWholeMiniFAT(const std::vector<uint32_t>& entries);
  void NoteSector(TSectorNumber sector);
  // Longest possible chain: every sector the file holds or was given.
  uint64_t SectorLimit() const { return sectorLimit_; }

  TSectorNumber LocateSector(TWCBFStreamState& state);
  TSectorNumber LocateSectorForWrite(TWCBFStreamState& state);
  void LoadSmallStream(TWCBFStreamState& state);
  // Reads count bytes of the mini stream from byte offset, as StreamRead on
  // MiniStream would, through its chain located once and kept: a chain walk
  // from the start for every small stream made opening many of them
  // quadratic. Any change to the FAT or the mini stream drops the chain.
  int32_t ReadMiniStream(int64_t offset, uint8_t* out, int32_t count);
  std::vector<TSectorNumber> miniChain_;
  bool miniChainEnded_ = false;
  void DropMiniChain() {
    miniChain_.clear();
    miniChainEnded_ = false;
  }
  void SaveSmallStream(TWCBFStreamState& state);
  void MoveToRegularSectors(TWCBFStreamState& state);
  void Remember(TWCBFStreamState& state, int64_t index, TSectorNumber sector) const;
  // The end-of-sector step shared by reads and writes: a transfer ended at
  // byte p, in sector `last`. Inside that sector it stays current; at its end
  // `next` (its successor) becomes current. False when that is ENDOFCHAIN:
  // the chain ends there and Current is left unlocated.
  bool StepTo(TWCBFStreamState& state, int64_t p, TSectorNumber last, TSectorNumber next) const;

  // FAT sectors usually follow one another: a FAT load reads a few sectors
  // ahead into this window, so a sequential walk costs one transfer per
  // window rather than per FAT sector. Any write to the file drops it.
  static constexpr uint32_t kFATWindow = 16;
  void DropFATWindow() {
    windowCount_ = 0;
    miniSectorIndex_ = kNoMiniSector;
  }
  // The regular sector of the mini stream read last (its index in the
  // mini stream's chain, and the bytes the file held of it): small streams
  // lie side by side, so one transfer serves several. Any write drops it.
  static constexpr uint64_t kNoMiniSector = ~uint64_t{0};
  uint64_t miniSectorIndex_ = kNoMiniSector;
  std::vector<uint8_t> miniSectorBytes_;
  std::vector<uint8_t> window_;
  TSectorNumber windowFirst_ = 0;
  uint32_t windowCount_ = 0;
  TSectorNumber lastFATLoad_ = kNotLocated;
  uint32_t entryShift_ = 0;  // log2(EntriesPerSector)
  // First sector whose FAT entry the cached FAT sector holds, as found by the
  // last lookup; kNoCover when unknown.
  static constexpr uint64_t kNoCover = uint64_t{1} << 40;
  uint64_t coverFirst_ = kNoCover;

  std::vector<uint32_t> miniFATCache_;
  bool miniFATCached_ = false;
  std::vector<TSectorNumber> difatSectors_;  // sector of each DIFAT block 1, 2, ...
  uint32_t miniSectorSize_ = 64;
  uint64_t sectorLimit_ = 0;
  uint64_t miniSectorLimit_ = 0;
  bool opened_ = false;
  bool closed_ = false;
};

}  // namespace korvix
