// The check before a container is written: every chain a write may follow
// or extend ends properly, no sector belongs to two chains or to a chain and
// the free list, and every size fits its chain. A write into a damaged
// container would otherwise damage more (a stream sharing sectors with
// another changes both), so it is refused before anything is changed.
#include <algorithm>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/lereader.h"
#include "storage/uvirtuallayer_ole_helpers.h"

namespace korvix {
namespace {

[[noreturn]] void Refuse(std::string detail) { throw Exception(kDamagedNotWritten, std::move(detail)); }

std::string Sector(uint64_t s) { return "sector " + std::to_string(s); }

enum : uint8_t { kUnused = 0, kFATSector, kDIFATSector, kInChain };

constexpr uint32_t kStandardMiniCutoff = 4096;

}  // namespace

void TFATIndirect::CheckBeforeWrite(const std::vector<TWCBFStructuredStorageDirectoryEntry>& directory) {
  // The entries a reader can reach: the root, every member of a sibling tree
  // hanging from a reached entry's child link, recursively. Each is read as
  // a stream unless it is a storage, so each owns the chain it names. A link
  // back to the root would show the mini stream as a stream of its own.
  // Links outside the directory count as none, as for reading.
  std::vector<bool> reached(directory.size(), false);
  auto valid = [&](uint32_t id) { return id < directory.size(); };
  std::vector<uint32_t> todo{0};
  reached[0] = true;
  for (size_t next = 0; next < todo.size(); ++next) {
    const auto& e = directory[todo[next]];
    for (const uint32_t link : {e.LeftSiblingID, e.RightSiblingID, e.ChildID}) {
      if (link == 0) Refuse("entry " + std::to_string(todo[next]) + " links to the root entry");
      if (!valid(link)) continue;
      // One entry in two places (two folders, or a loop): a write through
      // one path would change what another shows.
      if (reached[link]) Refuse("entry " + std::to_string(link) + " is linked twice");
      reached[link] = true;
      todo.push_back(link);
    }
  }
  // A reached stream without a name would be listed as its folder's own path
  // and read as the folder (for the root: the mini stream, which every small
  // stream's write changes). A storage without a name is never entered.
  for (size_t i = 1; i < directory.size(); ++i)
    if (reached[i] && !directory[i].IsFree() && directory[i].ObjectType != kObjectStorage &&
        directory[i].Name[0] == 0)
      Refuse("entry " + std::to_string(i) + " has an empty name");
  // The format fixes the cutoff at 4096, and other readers go by that: with
  // another value a new stream would land where they do not look for it.
  if (MiniCutoff() != kStandardMiniCutoff)
    Refuse("mini stream cutoff " + std::to_string(MiniCutoff()) + " instead of 4096");
  const uint64_t n = sectorLimit_;
  std::vector<uint8_t> owner(n, kUnused);
  // The DIFAT's own sectors, then every FAT sector it lists.
  for (const TSectorNumber d : difatSectors_) {
    if (d >= n) Refuse("DIFAT " + Sector(d) + " outside the file");
    if (owner[d] != kUnused) Refuse("DIFAT " + Sector(d) + " used twice");
    owner[d] = kDIFATSector;
  }
  std::vector<uint32_t> fat(n, FREESECT);
  std::vector<bool> covered(n, false);
  std::vector<uint8_t> bytes(SectorSize);
  for (uint32_t block = 0; block <= DIFAT.size(); ++block) {
    for (uint32_t slot = 0; slot < SlotsOfBlock(block); ++slot) {
      const TSectorNumber f = DifatEntry(block, slot);
      // Some writers mark unused slots ENDOFCHAIN rather than FREESECT: no
      // FAT sector either way, and a chain through the sectors it would
      // describe is refused below.
      if (IsSpecialSector(f)) continue;
      if (f >= n) Refuse("FAT " + Sector(f) + " outside the file");
      if (owner[f] != kUnused) Refuse("FAT " + Sector(f) + " used twice");
      owner[f] = kFATSector;
      const uint64_t first = FirstSectorOfSlot(block, slot);
      if (first >= n) continue;
      // The cached FAT sector may hold changes not yet written.
      if (f == CachedFATSector)
        std::copy(FATCache.begin(), FATCache.end(), bytes.begin());
      else
        ReadSector(f, bytes.data());
      for (uint64_t e = 0; e < EntriesPerSector && first + e < n; ++e) {
        fat[first + e] = LoadU32LE(bytes.data() + e * 4);
        covered[first + e] = true;
      }
    }
  }
  // The allocator takes sectors the FAT marks free: a FAT or DIFAT sector
  // marked free would be overwritten with stream data.
  for (uint64_t k = 0; k < n; ++k)
    if (owner[k] != kUnused && covered[k] && fat[k] == FREESECT)
      Refuse((owner[k] == kFATSector ? "FAT " : "DIFAT ") + Sector(k) + " marked free");
  // A chain: links inside the file and the FAT, no sector seen before, and
  // an end at ENDOFCHAIN. Returns its length.
  auto chain = [&](const std::string& what, TSectorNumber start,
                   std::vector<TSectorNumber>* sectors = nullptr) -> uint64_t {
    uint64_t length = 0;
    TSectorNumber s = start;
    while (!IsSpecialSector(s)) {
      if (s >= n) Refuse(what + ": link to " + Sector(s) + " outside the file");
      if (!covered[s]) Refuse(what + ": " + Sector(s) + " has no FAT entry");
      // fuzz/regressions/cfb/two-streams-share-sectors
      if (owner[s] != kUnused) Refuse(what + ": " + Sector(s) + " belongs to another chain as well");
      owner[s] = kInChain;
      if (sectors) sectors->push_back(s);
      s = fat[s];
      ++length;
    }
    if (s == FREESECT && length > 0) Refuse(what + ": chain runs into the free list");
    if (s != ENDOFCHAIN && !(s == FREESECT && length == 0)) Refuse(what + ": chain ends in a special value");
    return length;
  };
  auto fits = [&](const std::string& what, uint64_t size, uint64_t length, uint64_t unit) {
    if (size > length * unit) Refuse(what + ": size " + std::to_string(size) + " beyond its chain");
  };
  // The file must hold the bytes a stream of `size` keeps in the chain's
  // sectors (a cut-off file reads short, and a write would fill the gap).
  const uint64_t fileSize = static_cast<uint64_t>(Stream->GetSize());
  auto inFile = [&](const std::string& what, const std::vector<TSectorNumber>& sectors, uint64_t size) {
    for (size_t i = 0; i < sectors.size() && uint64_t{i} * SectorSize < size; ++i) {
      const uint64_t need = std::min<uint64_t>(SectorSize, size - uint64_t{i} * SectorSize);
      if (FirstSectorOffset + uint64_t{sectors[i]} * SectorSize + need > fileSize)
        Refuse(what + ": " + Sector(sectors[i]) + " cut off by the end of the file");
    }
  };
  chain("directory", DirectoryStream.Start);
  chain("mini FAT", MiniFATStream.Start);
  std::vector<TSectorNumber> miniSectors;
  const uint64_t miniSize = static_cast<uint64_t>(MiniStream.Size);
  fits("mini stream", miniSize, chain("mini stream", MiniStream.Start, &miniSectors), SectorSize);
  inFile("mini stream", miniSectors, miniSize);
  std::vector<uint32_t> miniFAT;
  std::vector<bool> miniOwned;
  bool miniLoaded = false;
  for (size_t i = 1; i < directory.size(); ++i) {
    const auto& e = directory[i];
    // Storages own no data, and neither does an empty stream (its start
    // sector is often 0, which a write must never take for its own).
    if (!reached[i] || e.IsFree() || e.ObjectType == kObjectStorage || e.StreamSize == 0) continue;
    const std::string what = "entry " + std::to_string(i);
    if (!IsSmallStream(e.StreamSize)) {
      std::vector<TSectorNumber> sectors;
      fits(what, e.StreamSize, chain(what, e.StartSector, &sectors), SectorSize);
      inFile(what, sectors, e.StreamSize);
      continue;
    }
    if (!miniLoaded) {
      miniFAT = ReadWholeMiniFAT();
      miniOwned.assign(miniFAT.size(), false);
      miniLoaded = true;
    }
    uint64_t length = 0;
    TSectorNumber m = e.StartSector;
    while (!IsSpecialSector(m)) {
      if (m >= miniFAT.size()) Refuse(what + ": mini sector " + std::to_string(m) + " outside the mini FAT");
      // The bytes the stream keeps there lie inside the mini stream's size
      // (and so, by the checks above, in its chain and in the file).
      const uint64_t kept = length * miniSectorSize_;
      const uint64_t need =
          kept < e.StreamSize ? std::min<uint64_t>(miniSectorSize_, e.StreamSize - kept) : 0;
      if (m >= miniSectorLimit_ || uint64_t{m} * miniSectorSize_ + need > miniSize)
        Refuse(what + ": mini sector " + std::to_string(m) + " outside the mini stream");
      if (miniOwned[m])
        Refuse(what + ": mini sector " + std::to_string(m) + " belongs to another stream as well");
      miniOwned[m] = true;
      m = miniFAT[m];
      ++length;
    }
    if (m != ENDOFCHAIN) Refuse(what + ": mini chain does not end properly");
    fits(what, e.StreamSize, length, miniSectorSize_);
  }
}

}  // namespace korvix
