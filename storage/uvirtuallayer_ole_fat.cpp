// The container half of TFATIndirect: header, DIFAT, the one-sector FAT
// cache, sector allocation, the mini FAT, and the write-back at close.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "base/exception.h"
#include "base/lereader.h"
#include "storage/uvirtuallayer_ole_helpers.h"

namespace korvix {
namespace {

constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// Sector sizes accepted: 128 bytes to 64 KiB. Smaller ones leave no room for
// the DIFAT arithmetic, larger ones would make single sector buffers huge.
constexpr unsigned kMinSectorShift = 7;
constexpr unsigned kMaxSectorShift = 16;

std::string Format(const char* pattern, int value) {
  char buf[128];
  std::snprintf(buf, sizeof buf, pattern, value);
  return buf;
}

[[noreturn]] void Damaged() { throw Exception(kDamagedStream); }

}  // namespace

TWCBFStreamState::TWCBFStreamState(const TWCBFStreamState& other) { *this = other; }

TWCBFStreamState& TWCBFStreamState::operator=(const TWCBFStreamState& other) {
  if (this == &other) return *this;
  Start = other.Start;
  Current = other.Current;
  Position = other.Position;
  Size = other.Size;
  Modified = other.Modified;
  Mode = other.Mode;
  SmallData.reset();
  if (other.SmallData) {
    SmallData = std::make_unique<TMemoryStream>();
    const auto bytes = other.SmallData->Bytes();
    SmallData->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    SmallData->SetPosition(other.SmallData->GetPosition());
  }
  KnownIndex = other.KnownIndex;
  KnownSector = other.KnownSector;
  return *this;
}

TFATIndirect::TFATIndirect(TStream* stream) : Stream(stream) {
  if (Stream) Stream->SetPosition(0);
}

TFATIndirect::~TFATIndirect() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report; writers call Close first and see the error.
  }
}

bool TFATIndirect::IsSmallStream(int64_t size) const { return size < static_cast<int64_t>(MiniCutoff()); }

uint32_t TFATIndirect::MiniCutoff() const { return LoadU32LE(Header.data() + olehdr::kMiniCutoff); }

bool TFATIndirect::OpenContainer(bool createNew) {
  bool shortHeader = false;
  uint8_t* h = Header.data();
  if (createNew) {
    Header.fill(0);
    std::memcpy(h, kSignature, 8);
    StoreU16LE(h + olehdr::kMinorVersion, 0x003E);
    StoreU16LE(h + olehdr::kMajorVersion, 3);
    StoreU16LE(h + olehdr::kByteOrder, 0xFFFE);
    StoreU16LE(h + olehdr::kSectorShift, 9);
    StoreU16LE(h + olehdr::kMiniSectorShift, 6);
    StoreU32LE(h + olehdr::kFirstDirSector, ENDOFCHAIN);
    StoreU32LE(h + olehdr::kMiniCutoff, 4096);
    StoreU32LE(h + olehdr::kFirstMiniFATSector, ENDOFCHAIN);
    StoreU32LE(h + olehdr::kFirstDIFATSector, ENDOFCHAIN);
    for (size_t i = 0; i < olehdr::kHeaderDIFATEntries; ++i) StoreU32LE(h + olehdr::kDIFAT + i * 4, FREESECT);
    Stream->SetPosition(0);
    Stream->WriteBuffer(h, olehdr::kSize);
  } else {
    Stream->SetPosition(0);
    if (Stream->GetSize() < static_cast<int64_t>(olehdr::kSize)) return false;
    shortHeader = Stream->Read(h, olehdr::kSize) != static_cast<int32_t>(olehdr::kSize);
  }
  if (std::memcmp(h, kSignature, 8) != 0) return false;
  const uint16_t major = LoadU16LE(h + olehdr::kMajorVersion);
  if (major != 3 && major != 4) throw Exception(Format(kOleVersionNotSupported, major));
  const unsigned shift = LoadU16LE(h + olehdr::kSectorShift);
  if (shift < kMinSectorShift || shift > kMaxSectorShift)
    throw Exception(Format(kOleSectorShiftNotSupported, static_cast<int>(shift)));
  const unsigned miniShift = LoadU16LE(h + olehdr::kMiniSectorShift);
  if (miniShift > shift)
    throw Exception(Format(kOleMiniSectorShiftNotSupported, static_cast<int>(miniShift)));

  SectorSize = uint32_t{1} << shift;
  FirstSectorOffset = std::max<uint32_t>(SectorSize, 512);
  EntriesPerSector = SectorSize / 4;
  entryShift_ = shift - 2;
  DropFATWindow();
  miniSectorSize_ = uint32_t{1} << miniShift;
  CachedFATSector = kNotLocated;
  coverFirst_ = kNoCover;
  FATCacheDirty = false;
  FATCache.assign(SectorSize, 0);
  SectorBuffer.assign(SectorSize, 0);
  const int64_t fileSize = Stream->GetSize();
  sectorLimit_ = fileSize > FirstSectorOffset
                     ? (static_cast<uint64_t>(fileSize) - FirstSectorOffset + SectorSize - 1) / SectorSize
                     : 0;
  HeaderReach = static_cast<uint32_t>(olehdr::kHeaderDIFATEntries) * EntriesPerSector;
  opened_ = true;
  LoadDIFAT();

  auto internal = [](TWCBFStreamState& s, TSectorNumber start) {
    s = TWCBFStreamState();
    s.Start = start;
    s.Current = start;
    s.Mode = 2;
  };
  if (createNew) {
    internal(DirectoryStream, ENDOFCHAIN);
    DirectoryStream.Current = kNotLocated;
    TWCBFStructuredStorageDirectoryEntry root;
    root.SetName(u"Root Entry");
    root.ObjectType = 5;
    root.Colour = 1;
    uint8_t bytes[TWCBFStructuredStorageDirectoryEntry::kSize];
    root.ToBytes(bytes);
    StreamWrite(DirectoryStream, bytes, sizeof bytes);
    std::memset(bytes, 0, sizeof bytes);
    StreamWrite(DirectoryStream, bytes, sizeof bytes);
    StoreU32LE(h + olehdr::kFirstDirSector, DirectoryStream.Start);
  }
  internal(DirectoryStream, LoadU32LE(h + olehdr::kFirstDirSector));
  DirectoryStream.Size = ChainLength(DirectoryStream.Start) * SectorSize;
  internal(MiniFATStream, LoadU32LE(h + olehdr::kFirstMiniFATSector));
  MiniFATStream.Size = ChainLength(MiniFATStream.Start) * SectorSize;

  uint8_t rootBytes[TWCBFStructuredStorageDirectoryEntry::kSize] = {};
  StreamSeek(DirectoryStream, 0, 0);
  const bool haveRoot = StreamRead(DirectoryStream, rootBytes, sizeof rootBytes) == sizeof rootBytes;
  StreamSeek(DirectoryStream, 0, 0);
  const auto root = TWCBFStructuredStorageDirectoryEntry::FromBytes(rootBytes);
  internal(MiniStream, haveRoot ? root.StartSector : ENDOFCHAIN);
  MiniStream.Size = haveRoot ? root.StreamSize : 0;
  // Mini sectors that really exist: the root may claim more than its chain holds.
  const uint64_t capacity = static_cast<uint64_t>(ChainLength(MiniStream.Start)) * SectorSize;
  miniSectorLimit_ =
      (std::min<uint64_t>(capacity, static_cast<uint64_t>(MiniStream.Size)) + miniSectorSize_ - 1) /
      miniSectorSize_;
  return !shortHeader;
}

void TFATIndirect::Close() {
  if (!opened_ || closed_) return;
  closed_ = true;
  FlushFATCache();
  if (Modified) {
    std::vector<uint8_t> bytes(SectorSize);
    for (size_t b = 0; b < DIFAT.size(); ++b) {
      for (uint32_t e = 0; e < EntriesPerSector; ++e) StoreU32LE(bytes.data() + e * 4, DIFAT[b][e]);
      WriteSector(difatSectors_[b], bytes.data());
    }
  }
  DIFAT.clear();
  difatSectors_.clear();
  if (Modified) {
    uint8_t* h = Header.data();
    StoreU32LE(h + olehdr::kFirstDirSector, DirectoryStream.Start);
    StoreU32LE(h + olehdr::kFirstMiniFATSector, MiniFATStream.Start);
    StoreU32LE(h + olehdr::kNumMiniFATSectors, static_cast<uint32_t>(MiniFATStream.Size / SectorSize));
    Stream->SetPosition(0);
    Stream->WriteBuffer(h, olehdr::kSize);
    const int64_t size = Stream->GetSize();
    if (size >= FirstSectorOffset) {
      const int64_t r = (size - FirstSectorOffset) % SectorSize;
      if (r != 0) {
        std::vector<uint8_t> fill(static_cast<size_t>(SectorSize - r), 0xFF);
        Stream->SetPosition(size);
        Stream->WriteBuffer(fill.data(), static_cast<int64_t>(fill.size()));
      }
    }
  }
}

// ---- DIFAT and FAT positions ----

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

uint32_t TFATIndirect::SlotsOfBlock(uint32_t block) const {
  return block == 0 ? static_cast<uint32_t>(olehdr::kHeaderDIFATEntries) : EntriesPerSector - 1;
}

TSectorNumber TFATIndirect::DifatEntry(uint32_t block, uint32_t slot) const {
  if (block == 0) return LoadU32LE(Header.data() + olehdr::kDIFAT + slot * 4);
  return DIFAT[block - 1][slot];
}

void TFATIndirect::SetDifatEntry(uint32_t block, uint32_t slot, TSectorNumber value) {
  coverFirst_ = kNoCover;
  if (block == 0)
    StoreU32LE(Header.data() + olehdr::kDIFAT + slot * 4, value);
  else
    DIFAT[block - 1][slot] = value;
}

TSectorNumber TFATIndirect::FATSectorOf(TSectorNumber sector, uint32_t* entry) {
  const FATPosition pos = PositionOf(sector);
  if (pos.block > DIFAT.size()) Damaged();
  const TSectorNumber f = DifatEntry(pos.block, pos.slot);
  if (IsSpecialSector(f)) Damaged();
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
    if (!seen.insert(s).second || DIFAT.size() >= sectorLimit_) Damaged();
    ReadSector(s, SectorBuffer.data());
    std::vector<TSectorNumber> block(EntriesPerSector);
    for (uint32_t e = 0; e < EntriesPerSector; ++e) block[e] = LoadU32LE(SectorBuffer.data() + e * 4);
    DIFAT.push_back(std::move(block));
    difatSectors_.push_back(s);
    s = DIFAT.back()[EntriesPerSector - 1];
  }
}

// ---- Sector transfers and the FAT cache ----

void TFATIndirect::ReadSector(TSectorNumber sector, uint8_t* buffer) {
  Stream->SetPosition(FirstSectorOffset + static_cast<int64_t>(sector) * SectorSize);
  Stream->ReadBuffer(buffer, SectorSize);
}

void TFATIndirect::WriteSector(TSectorNumber sector, const uint8_t* buffer) {
  if (sector >= sectorLimit_) Damaged();
  DropFATWindow();
  Stream->SetPosition(FirstSectorOffset + static_cast<int64_t>(sector) * SectorSize);
  Stream->WriteBuffer(buffer, SectorSize);
}

uint32_t TFATIndirect::CachedEntry(uint32_t entry) const { return LoadU32LE(FATCache.data() + entry * 4); }

void TFATIndirect::SetCachedEntry(uint32_t entry, uint32_t value) {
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
  CachedFATSector = kNotLocated;
  if (windowCount_ == 0 || f < windowFirst_ || f - windowFirst_ >= windowCount_) {
    // Read f and the sectors after it in one transfer; only whole sectors count.
    window_.resize(static_cast<size_t>(kFATWindow) * SectorSize);
    windowCount_ = 0;
    windowFirst_ = f;
    // Read ahead only when the walk goes from one FAT sector to the next.
    const uint32_t ahead = f == lastFATLoad_ + 1 ? kFATWindow : 1;
    const uint32_t count =
        static_cast<uint32_t>(std::min<uint64_t>(ahead, uint64_t{kFirstSpecialSector} - f));
    Stream->SetPosition(FirstSectorOffset + static_cast<int64_t>(f) * SectorSize);
    const int32_t got = Stream->Read(window_.data(), static_cast<int32_t>(count * SectorSize));
    windowCount_ = static_cast<uint32_t>(std::max(got, 0)) / SectorSize;
    if (windowCount_ == 0) throw EStreamError(kStreamReadError);
  }
  std::memcpy(FATCache.data(), window_.data() + static_cast<size_t>(f - windowFirst_) * SectorSize,
              SectorSize);
  CachedFATSector = f;
  lastFATLoad_ = f;
}

void TFATIndirect::ApplyCountRule(TSectorNumber c) {
  const uint32_t count = c / EntriesPerSector + 1;
  if (LoadU32LE(Header.data() + olehdr::kNumFATSectors) < count)
    StoreU32LE(Header.data() + olehdr::kNumFATSectors, count);
}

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

void TFATIndirect::InstallFATSector(TSectorNumber f, const uint8_t* buffer) {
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
  Modified = true;
  FATCacheDirty = false;
}

void TFATIndirect::NewFATSector(TSectorNumber f) {
  uint8_t* h = Header.data();
  StoreU32LE(h + olehdr::kNumFATSectors, LoadU32LE(h + olehdr::kNumFATSectors) + 1);
  std::vector<uint8_t> fresh(SectorSize, 0xFF);
  InstallFATSector(f, fresh.data());
  NoteSector(f);
}

void TFATIndirect::NoteSector(TSectorNumber sector) {
  // New sectors come at most right after the last one in use. A FAT that
  // marks sectors past the end of the file as taken would place one further
  // out, and writing it would grow the file by the gap.
  if (sector > sectorLimit_) Damaged();
  if (sector + uint64_t{1} > sectorLimit_) sectorLimit_ = sector + uint64_t{1};
}

// ---- Lookup, chains, allocation ----

TSectorNumber TFATIndirect::GetNextSector(TSectorNumber sector) {
  uint32_t entry = 0;
  const TSectorNumber f = FATSectorOf(sector, &entry);
  LoadFATSector(f);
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
    if (static_cast<uint64_t>(count) >= sectorLimit_) Damaged();
    ++count;
  }
  return count;
}

void TFATIndirect::ReleaseChain(TSectorNumber start, TSectorNumber value) {
  uint64_t steps = 0;
  for (TSectorNumber s = start; !IsSpecialSector(s);) {
    if (steps++ >= sectorLimit_) Damaged();
    const TSectorNumber next = GetNextSector(s);
    SetFATEntry(s, value);
    s = next;
  }
}

TSectorNumber TFATIndirect::SlotFATSector(uint32_t block, uint32_t slot) {
  TSectorNumber f = DifatEntry(block, slot);
  if (f == FREESECT) {
    const uint64_t first = FirstSectorOfSlot(block, slot);
    if (first >= kFirstSpecialSector) return kNotLocated;
    f = static_cast<TSectorNumber>(first);
    NewFATSector(f);
    SetDifatEntry(block, slot, f);
    SetFATEntry(f, FATSECT);
  } else if (IsSpecialSector(f)) {
    Damaged();
  }
  return f;
}

TSectorNumber TFATIndirect::Take(uint32_t f, uint32_t entry, TSectorNumber sector, TSectorNumber linkFrom,
                                 TSectorNumber value) {
  SetCachedEntry(entry, value);
  CommitFATSector(f);
  NoteSector(sector);
  if (linkFrom != FREESECT) SetFATEntry(linkFrom, sector);
  return sector;
}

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
  NoteSector(s);
  NewFATSector(s + 1);
  DIFAT.back()[0] = s + 1;
  SetFATEntry(s, DIFSECT);
  SetFATEntry(s + 1, FATSECT);
  return AllocateSector(s + 1, linkFrom, value);
}

// ---- Mini FAT ----

std::vector<uint32_t> TFATIndirect::ReadWholeMiniFAT() {
  const uint32_t bytes = static_cast<uint32_t>(MiniFATStream.Size);
  std::vector<uint8_t> raw;
  StreamSeek(MiniFATStream, 0, 0);
  // Memory follows the bytes the chain really holds.
  uint32_t done = 0;
  while (done < bytes) {
    const int32_t want = static_cast<int32_t>(std::min<uint32_t>(bytes - done, 1u << 20));
    raw.resize(done + static_cast<size_t>(want));
    const int32_t got = StreamRead(MiniFATStream, raw.data() + done, want);
    done += static_cast<uint32_t>(std::max(got, 0));
    if (got != want) break;
  }
  raw.resize(done);
  std::vector<uint32_t> entries(done / 4);
  for (size_t i = 0; i < entries.size(); ++i) entries[i] = LoadU32LE(raw.data() + i * 4);
  return entries;
}

void TFATIndirect::WriteWholeMiniFAT(const std::vector<uint32_t>& entries) {
  std::vector<uint8_t> raw(entries.size() * 4);
  for (size_t i = 0; i < entries.size(); ++i) StoreU32LE(raw.data() + i * 4, entries[i]);
  StreamSeek(MiniFATStream, 0, 0);
  size_t done = 0;
  while (done < raw.size()) {
    const int32_t want = static_cast<int32_t>(std::min<size_t>(raw.size() - done, 1u << 20));
    const int32_t got = StreamWrite(MiniFATStream, raw.data() + done, want);
    if (got != want) throw EStreamError(kStreamWriteError);
    done += static_cast<size_t>(got);
  }
  miniFATCache_ = entries;
  miniFATCached_ = true;
}

void TFATIndirect::ReleaseMiniChain(TSectorNumber start, TSectorNumber value) {
  std::vector<uint32_t> entries = ReadWholeMiniFAT();
  uint64_t steps = 0;
  for (TSectorNumber m = start; !IsSpecialSector(m);) {
    if (m >= entries.size()) throw Exception(kMiniFATDamaged);
    if (steps++ >= entries.size()) Damaged();
    const TSectorNumber next = entries[m];
    entries[m] = value;
    m = next;
  }
  WriteWholeMiniFAT(entries);
}

TSectorNumber TFATIndirect::AllocateMiniSectors(int64_t count, std::vector<TSectorNumber>* list) {
  std::vector<uint32_t> entries = ReadWholeMiniFAT();
  std::vector<TSectorNumber> taken;
  size_t j = 0;
  while (count > 0) {
    for (; count > 0 && j < entries.size(); ++j) {
      if (entries[j] == FREESECT) {
        taken.push_back(static_cast<TSectorNumber>(j));
        --count;
      }
    }
    if (count > 0) {
      if (entries.size() + EntriesPerSector >= kFirstSpecialSector) throw Exception(kMiniFATDamaged);
      entries.resize(entries.size() + EntriesPerSector, FREESECT);
    }
  }
  for (size_t k = 0; k < taken.size(); ++k)
    entries[taken[k]] = k + 1 < taken.size() ? taken[k + 1] : ENDOFCHAIN;
  WriteWholeMiniFAT(entries);
  if (list) *list = taken;
  return taken.empty() ? ENDOFCHAIN : taken.front();
}

}  // namespace korvix
