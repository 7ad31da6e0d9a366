// The DIFAT: where the FAT sector of every sector is, and loading the DIFAT
// chain.
#include <unordered_set>

#include "base/exception.h"
#include "base/lereader.h"
#include "storage/uvirtuallayer_ole_helpers.h"

namespace korvix {

// Finds the FAT sector that describes a given sector by arithmetic alone. Block 0 is the slot list
// in the header and block b is DIFAT[b - 1]; PositionOf and FirstSectorOfSlot are inverses over
// that numbering. LoadDIFAT must run before slots of block 1 and up are looked up. With 128
// entries per sector and a HeaderReach of 13952, sector 14000 is block 1, slot 0, entry 48.
TFATIndirect::FATPosition TFATIndirect::PositionOf(TSectorNumber s) const {
  const uint32_t n = EntriesPerSector;
  if (s < HeaderReach) return {0, s >> entryShift_, s & (n - 1)};
  const uint64_t t = s - HeaderReach;
  const uint64_t per = uint64_t{n} * (n - 1);
  const uint64_t u = t % per;
  return {static_cast<uint32_t>(t / per + 1), static_cast<uint32_t>(u / n), static_cast<uint32_t>(u % n)};
}

uint64_t TFATIndirect::FirstSectorOfSlot(uint32_t block, uint32_t slot) const {
  const uint64_t n = EntriesPerSector;
  if (block == 0) return slot * n;
  return HeaderReach + n * (n - 1) * (block - 1) + slot * n;
}

// The last entry of a DIFAT sector links to the next one, so it does not count as a slot.
uint32_t TFATIndirect::SlotsOfBlock(uint32_t block) const {
  return block == 0 ? static_cast<uint32_t>(olehdr::kHeaderDIFATEntries) : EntriesPerSector - 1;
}

TSectorNumber TFATIndirect::DifatEntry(uint32_t block, uint32_t slot) const {
  if (block == 0) return LoadU32LE(Header.data() + olehdr::kDIFAT + slot * 4);
  return DIFAT[block - 1][slot];
}

// Changes memory only; Close writes the slots back if Modified is set. A new slot value can change
// which FAT sector describes a range, so coverFirst_ is forgotten.
void TFATIndirect::SetDifatEntry(uint32_t block, uint32_t slot, TSectorNumber value) {
  coverFirst_ = kNoCover;
  if (block == 0)
    StoreU32LE(Header.data() + olehdr::kDIFAT + slot * 4, value);
  else
    DIFAT[block - 1][slot] = value;
}

TSectorNumber TFATIndirect::FATSectorOf(TSectorNumber sector, uint32_t* entry) {
  const FATPosition pos = PositionOf(sector);
  if (pos.block > DIFAT.size())
    RaiseDamagedStream("sector " + std::to_string(sector) + ": no DIFAT block for it");
  const TSectorNumber f = DifatEntry(pos.block, pos.slot);
  if (IsSpecialSector(f))
    RaiseDamagedStream("sector " + std::to_string(sector) + ": no FAT sector in the DIFAT");
  *entry = pos.entry;
  return f;
}

void TFATIndirect::LoadDIFAT() {
  DIFAT.clear();
  difatSectors_.clear();
  std::unordered_set<TSectorNumber> seen;
  TSectorNumber s = LoadU32LE(Header.data() + olehdr::kFirstDIFATSector);
  while (!IsSpecialSector(s)) {
    // A chain that revisits a sector, or is longer than the file, loops.
    if (!seen.insert(s).second || DIFAT.size() >= sectorLimit_)
      RaiseDamagedStream("DIFAT chain loops at sector " + std::to_string(s));
    ReadSector(s, SectorBuffer.data());
    std::vector<TSectorNumber> block(EntriesPerSector);
    for (uint32_t e = 0; e < EntriesPerSector; ++e) block[e] = LoadU32LE(SectorBuffer.data() + e * 4);
    // The link entry stays in the block so that Close can write the sector back whole. Index b
    // must mean the same sector in DIFAT and difatSectors_.
    DIFAT.push_back(std::move(block));
    difatSectors_.push_back(s);
    s = DIFAT.back()[EntriesPerSector - 1];
  }
}

}  // namespace korvix
