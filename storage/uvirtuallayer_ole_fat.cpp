// The FAT: sector transfers, the one-sector FAT cache with its read-ahead
// window, chain walks and sector allocation.
#include <algorithm>
#include <cstring>

#include "base/exception.h"
#include "base/lereader.h"
#include "storage/uvirtuallayer_ole_helpers.h"

namespace korvix {

// Walks and extends sector chains through a cache of one FAT sector. A lookup goes from
// FATSectorOf to LoadFATSector, which writes a dirty cache out before refilling it from the
// read-ahead window. Changes go through SetCachedEntry and then CommitFATSector, so the FAT in the
// file can lag behind memory until FlushFATCache. Allocation also changes the header and the DIFAT
// in memory, and NoteSector raises sectorLimit_ so that WriteSector accepts the new sectors.
void RaiseDamagedStream(std::string detail) { throw Exception(kDamagedStream, std::move(detail)); }

void TFATIndirect::ReadSector(TSectorNumber sector, uint8_t* buffer) {
  // The product is taken in 64 bits, as it can pass 4 GiB. Pending changes in FATCache are not
  // seen by this read.
  Stream->SetPosition(FirstSectorOffset + static_cast<int64_t>(sector) * SectorSize);
  Stream->ReadBuffer(buffer, SectorSize);
}

void TFATIndirect::WriteSector(TSectorNumber sector, const uint8_t* buffer) {
  if (sector >= sectorLimit_)
    RaiseDamagedStream("write to sector " + std::to_string(sector) + " past the file");
  // The window may hold an older copy of the sector about to be written.
  DropFATWindow();
  Stream->SetPosition(FirstSectorOffset + static_cast<int64_t>(sector) * SectorSize);
  Stream->WriteBuffer(buffer, SectorSize);
}

uint32_t TFATIndirect::CachedEntry(uint32_t entry) const { return LoadU32LE(FATCache.data() + entry * 4); }

// Does not mark the cache dirty: CommitFATSector must follow, or the change is lost when another
// FAT sector is loaded.
void TFATIndirect::SetCachedEntry(uint32_t entry, uint32_t value) {
  DropMiniChain();
  StoreU32LE(FATCache.data() + entry * 4, value);
}

void TFATIndirect::LoadFATSector(TSectorNumber f) {
  if (f == CachedFATSector) return;
  coverFirst_ = kNoCover;
  if (FATCacheDirty) {
    WriteSector(CachedFATSector, FATCache.data());
    Modified = true;
    FATCacheDirty = false;
  }
  // Until the copy below is done the cache belongs to no sector; if the read throws, the old
  // content is not taken for that of f.
  CachedFATSector = kNotLocated;
  if (windowCount_ == 0 || f < windowFirst_ || f - windowFirst_ >= windowCount_) {
    // Read f and the sectors after it in one transfer; only whole sectors count.
    window_.resize(static_cast<size_t>(kFATWindow) * SectorSize);
    windowCount_ = 0;
    windowFirst_ = f;
    // Read ahead only when the walk goes from one FAT sector to the next.
    const uint32_t ahead = f == lastFATLoad_ + 1 ? kFATWindow : 1;
    // The window must not run into the special sector numbers.
    const uint32_t count =
        static_cast<uint32_t>(std::min<uint64_t>(ahead, uint64_t{kFirstSpecialSector} - f));
    Stream->SetPosition(FirstSectorOffset + static_cast<int64_t>(f) * SectorSize);
    const int32_t got = Stream->Read(window_.data(), static_cast<int32_t>(count * SectorSize));
    // A read of 1300 bytes with 512-byte sectors counts as 2 sectors, and the partial third is
    // ignored. If not even f itself came in whole, the load fails.
    windowCount_ = static_cast<uint32_t>(std::max(got, 0)) / SectorSize;
    if (windowCount_ == 0) throw EStreamError(kStreamReadError);
  }
  std::memcpy(FATCache.data(), window_.data() + static_cast<size_t>(f - windowFirst_) * SectorSize,
              SectorSize);
  CachedFATSector = f;
  lastFATLoad_ = f;
}

// Raises the header's FAT sector count, never lowers it. SlotFATSector puts a new FAT sector at
// the start of the range it describes, so with 128 entries sector 256 is the third one and the
// count must be at least 3.
void TFATIndirect::ApplyCountRule(TSectorNumber c) {
  const uint32_t count = c / EntriesPerSector + 1;
  if (LoadU32LE(Header.data() + olehdr::kNumFATSectors) < count)
    StoreU32LE(Header.data() + olehdr::kNumFATSectors, count);
}

// Take and SetFATEntry call this with f already loaded, so the write is put off and many changes
// to one FAT sector cost a single transfer.
void TFATIndirect::CommitFATSector(TSectorNumber f) {
  if (f == CachedFATSector) {
    FATCacheDirty = true;
    return;
  }
  ApplyCountRule(CachedFATSector);
  WriteSector(CachedFATSector, FATCache.data());
  Modified = true;
  FATCacheDirty = false;
}

// Makes buffer the content of f without reading the file, where f may not exist yet. Another
// sector's pending changes are written first; pending changes to f itself are replaced.
void TFATIndirect::InstallFATSector(TSectorNumber f, const uint8_t* buffer) {
  DropMiniChain();
  if (f != CachedFATSector && FATCacheDirty) {
    ApplyCountRule(CachedFATSector);
    WriteSector(CachedFATSector, FATCache.data());
    Modified = true;
  }
  std::memcpy(FATCache.data(), buffer, SectorSize);
  coverFirst_ = kNoCover;
  CachedFATSector = f;
  FATCacheDirty = true;
}

void TFATIndirect::FlushFATCache() {
  if (!FATCacheDirty) return;
  WriteSector(CachedFATSector, FATCache.data());
  // Tells Close that the header and the DIFAT have to be written as well.
  Modified = true;
  FATCacheDirty = false;
}

void TFATIndirect::NewFATSector(TSectorNumber f) {
  uint8_t* h = Header.data();
  StoreU32LE(h + olehdr::kNumFATSectors, LoadU32LE(h + olehdr::kNumFATSectors) + 1);
  // Bytes of 0xFF make each entry FREESECT. The caller must still enter f in the DIFAT and mark it
  // FATSECT, or the allocator would hand it out as free.
  std::vector<uint8_t> fresh(SectorSize, 0xFF);
  InstallFATSector(f, fresh.data());
  NoteSector(f);
}

void TFATIndirect::NoteSector(TSectorNumber sector) {
  // New sectors come at most right after the last one in use. A FAT that
  // marks sectors past the end of the file as taken would place one further
  // out, and writing it would grow the file by the gap.
  if (sector > sectorLimit_) RaiseDamagedStream("new sector " + std::to_string(sector) + " past the file");
  if (sector + uint64_t{1} > sectorLimit_) sectorLimit_ = sector + uint64_t{1};
}

TSectorNumber TFATIndirect::GetNextSector(TSectorNumber sector) {
  uint32_t entry = 0;
  const TSectorNumber f = FATSectorOf(sector, &entry);
  LoadFATSector(f);
  // The first sector the cached FAT sector describes: for sector 300 with 128 entries, entry is 44
  // and this is 256.
  coverFirst_ = static_cast<uint64_t>(sector) - entry;
  return CachedEntry(entry);
}

void TFATIndirect::SetFATEntry(TSectorNumber sector, TSectorNumber value) {
  uint32_t entry = 0;
  const TSectorNumber f = FATSectorOf(sector, &entry);
  LoadFATSector(f);
  SetCachedEntry(entry, value);
  CommitFATSector(f);
}

int64_t TFATIndirect::ChainLength(TSectorNumber start) {
  int64_t count = 0;
  for (TSectorNumber s = start; !IsSpecialSector(s); s = GetNextSector(s)) {
    // A chain without a loop cannot have more sectors than the file, so reaching the limit ends a
    // loop. A special start value gives length 0.
    if (static_cast<uint64_t>(count) >= sectorLimit_)
      RaiseDamagedStream("chain from sector " + std::to_string(start) + " longer than the file");
    ++count;
  }
  return count;
}

void TFATIndirect::ReleaseChain(TSectorNumber start, TSectorNumber value) {
  uint64_t steps = 0;
  for (TSectorNumber s = start; !IsSpecialSector(s);) {
    if (steps++ >= sectorLimit_)
      RaiseDamagedStream("released chain from sector " + std::to_string(start) + " longer than the file");
    // The link must be read before the entry holding it is overwritten.
    const TSectorNumber next = GetNextSector(s);
    SetFATEntry(s, value);
    s = next;
  }
}

// Gives the FAT sector of a slot and creates it if the slot is free. The new one takes the first
// sector of its own range, so with 128 entries slot 1 gets sector 128. Returns kNotLocated when
// that range starts beyond the regular sector numbers.
TSectorNumber TFATIndirect::SlotFATSector(uint32_t block, uint32_t slot) {
  TSectorNumber f = DifatEntry(block, slot);
  if (f == FREESECT) {
    const uint64_t first = FirstSectorOfSlot(block, slot);
    if (first >= kFirstSpecialSector) return kNotLocated;
    f = static_cast<TSectorNumber>(first);
    NewFATSector(f);
    // The slot has to be set first, because SetFATEntry finds the entry for f through the DIFAT.
    SetDifatEntry(block, slot, f);
    SetFATEntry(f, FATSECT);
  } else if (IsSpecialSector(f)) {
    RaiseDamagedStream("DIFAT slot holds a special sector value");
  }
  return f;
}

TSectorNumber TFATIndirect::Take(uint32_t f, uint32_t entry, TSectorNumber sector, TSectorNumber linkFrom,
                                 TSectorNumber value) {
  SetCachedEntry(entry, value);
  CommitFATSector(f);
  NoteSector(sector);
  // Comes last because it may load another FAT sector into the cache. A linkFrom of FREESECT means
  // the sector starts a new chain.
  if (linkFrom != FREESECT) SetFATEntry(linkFrom, sector);
  return sector;
}

// Tries the sector after hint to keep a chain contiguous, then the rest of that FAT sector, then
// searches from the first slot. A hint of 0 means none. Returns kNotLocated when the sector
// numbers run out.
TSectorNumber TFATIndirect::AllocateSector(TSectorNumber hint, TSectorNumber linkFrom, TSectorNumber value) {
  const uint32_t n = EntriesPerSector;
  if (hint != 0 && hint + uint64_t{1} < kFirstSpecialSector) {
    const TSectorNumber c = hint + 1;
    const FATPosition pos = PositionOf(c);
    if (pos.block <= DIFAT.size()) {
      const TSectorNumber f = SlotFATSector(pos.block, pos.slot);
      if (f == kNotLocated) return kNotLocated;
      LoadFATSector(f);
      if (CachedEntry(pos.entry) == FREESECT) return Take(f, pos.entry, c, linkFrom, value);
      const uint64_t first = FirstSectorOfSlot(pos.block, pos.slot);
      for (uint32_t e = 0; e < n; ++e)
        if (CachedEntry(e) == FREESECT && first + e < kFirstSpecialSector)
          return Take(f, e, static_cast<TSectorNumber>(first + e), linkFrom, value);
      // Without a hint the call goes straight to the full search, so it does not come back here.
      return AllocateSector(0, linkFrom, value);
    }
  }
  for (uint32_t b = 0; b <= DIFAT.size(); ++b) {
    for (uint32_t i = 0; i < SlotsOfBlock(b); ++i) {
      const TSectorNumber f = SlotFATSector(b, i);
      if (f == kNotLocated) return kNotLocated;
      LoadFATSector(f);
      const uint64_t first = FirstSectorOfSlot(b, i);
      for (uint32_t e = 0; e < n; ++e)
        if (CachedEntry(e) == FREESECT && first + e < kFirstSpecialSector)
          return Take(f, e, static_cast<TSectorNumber>(first + e), linkFrom, value);
    }
  }
  // Every slot in use and full: add a DIFAT sector, with its first FAT sector
  // right after it.
  const uint32_t b = static_cast<uint32_t>(DIFAT.size()) + 1;
  // The first sector that no existing slot describes. For b = 1 and 128 entries it is 13952, which
  // becomes the DIFAT sector, and 13953 becomes its FAT sector.
  const uint64_t s64 = HeaderReach + uint64_t{n} * (n - 1) * (b - 1);
  if (s64 + 2 >= kFirstSpecialSector) return kNotLocated;
  const TSectorNumber s = static_cast<TSectorNumber>(s64);
  std::vector<TSectorNumber> block(n, FREESECT);
  block[n - 1] = ENDOFCHAIN;
  if (b == 1)
    StoreU32LE(Header.data() + olehdr::kFirstDIFATSector, s);
  else
    DIFAT[b - 2][n - 1] = s;
  DIFAT.push_back(std::move(block));
  difatSectors_.push_back(s);
  Modified = true;
  uint8_t* h = Header.data();
  StoreU32LE(h + olehdr::kNumDIFATSectors, LoadU32LE(h + olehdr::kNumDIFATSectors) + 1);
  // Must precede NewFATSector: NoteSector refuses a sector that leaves a gap, and s + 1 would do
  // so while s is not counted.
  NoteSector(s);
  NewFATSector(s + 1);
  // Until this slot is set, the two SetFATEntry calls below cannot find their FAT sector.
  DIFAT.back()[0] = s + 1;
  SetFATEntry(s, DIFSECT);
  SetFATEntry(s + 1, FATSECT);
  // Sector s + 2 is free in the fresh FAT sector, so this call takes it at once.
  return AllocateSector(s + 1, linkFrom, value);
}

}  // namespace korvix
