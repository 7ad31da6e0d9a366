// The container's header: opening an existing container or writing a new
// one, and writing the bookkeeping back at close.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/exception.h"
#include "base/lereader.h"
#include "storage/uvirtuallayer.h"
#include "storage/uvirtuallayer_ole_helpers.h"

namespace korvix {
namespace {

// Sector sizes accepted: 128 bytes to 64 KiB. Smaller ones leave no room for
// the DIFAT arithmetic, larger ones would make single sector buffers huge.
constexpr unsigned kMinSectorShift = 7;
constexpr unsigned kMaxSectorShift = 16;

// The pattern must take exactly one int; text beyond the buffer is cut off.
std::string Format(const char* pattern, int value) {
  char buf[128];
  std::snprintf(buf, sizeof buf, pattern, value);
  return buf;
}

}  // namespace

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

// The cutoff itself is not small: with 4096, a stream of 4095 bytes lies in mini sectors and one
// of 4096 in regular sectors.
bool TFATIndirect::IsSmallStream(int64_t size) const { return size < static_cast<int64_t>(MiniCutoff()); }

uint32_t TFATIndirect::MiniCutoff() const { return LoadU32LE(Header.data() + olehdr::kMiniCutoff); }

// Both modes end in the same parsing of Header, so a new container is set up like one just read.
// Returns false if the file is too short, lacks the signature or gave a short header read;
// unsupported versions and sector sizes throw.
bool TFATIndirect::OpenContainer(bool createNew) {
  bool shortHeader = false;
  uint8_t* h = Header.data();
  if (createNew) {
    Header.fill(0);
    std::memcpy(h, kOleSignature, sizeof kOleSignature);
    StoreU16LE(h + olehdr::kMinorVersion, 0x003E);
    StoreU16LE(h + olehdr::kMajorVersion, 3);
    StoreU16LE(h + olehdr::kByteOrder, 0xFFFE);
    // These fields hold shifts, not sizes: 1 << 9 gives 512-byte sectors and 1 << 6 gives 64-byte
    // mini sectors.
    StoreU16LE(h + olehdr::kSectorShift, 9);
    StoreU16LE(h + olehdr::kMiniSectorShift, 6);
    // Empty chains need ENDOFCHAIN, since 0 is a valid sector number. The free DIFAT slots below
    // let SlotFATSector create FAT sectors on demand.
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
  if (std::memcmp(h, kOleSignature, sizeof kOleSignature) != 0) return false;
  const uint16_t major = LoadU16LE(h + olehdr::kMajorVersion);
  if (major != 3 && major != 4) throw Exception(Format(kOleVersionNotSupported, major));
  const unsigned shift = LoadU16LE(h + olehdr::kSectorShift);
  if (shift < kMinSectorShift || shift > kMaxSectorShift)
    throw Exception(Format(kOleSectorShiftNotSupported, static_cast<int>(shift)));
  const unsigned miniShift = LoadU16LE(h + olehdr::kMiniSectorShift);
  if (miniShift > shift)
    throw Exception(Format(kOleMiniSectorShiftNotSupported, static_cast<int>(miniShift)));

  SectorSize = uint32_t{1} << shift;
  // The header takes at least 512 bytes even with 128-byte sectors, and a whole sector when
  // sectors are larger, so 4096-byte sectors start at 4096.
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
  // Rounds up so that a partial last sector counts: a 1700-byte file with 512-byte sectors has
  // 1188 bytes after the header, which makes 3 sectors.
  sectorLimit_ = fileSize > FirstSectorOffset
                     ? (static_cast<uint64_t>(fileSize) - FirstSectorOffset + SectorSize - 1) / SectorSize
                     : 0;
  HeaderReach = static_cast<uint32_t>(olehdr::kHeaderDIFATEntries) * EntriesPerSector;
  opened_ = true;
  // Needs the sector size, SectorBuffer and sectorLimit_ set above, the last one to stop a looping
  // chain.
  LoadDIFAT();

  auto internal = [](TWCBFStreamState& s, TSectorNumber start) {
    s = TWCBFStreamState();
    s.Start = start;
    s.Current = start;
    s.Mode = kOpenReadWrite;
  };
  if (createNew) {
    internal(DirectoryStream, ENDOFCHAIN);
    DirectoryStream.Current = kNotLocated;
    TWCBFStructuredStorageDirectoryEntry root;
    root.SetName(u"Root Entry");
    root.ObjectType = kObjectRoot;
    root.Colour = kColourBlack;
    uint8_t bytes[TWCBFStructuredStorageDirectoryEntry::kSize];
    root.ToBytes(bytes);
    StreamWrite(DirectoryStream, bytes, sizeof bytes);
    std::memset(bytes, 0, sizeof bytes);
    StreamWrite(DirectoryStream, bytes, sizeof bytes);
    // The directory start is read back from the header next; without this it would still be
    // ENDOFCHAIN and the new root entry would not be found.
    StoreU32LE(h + olehdr::kFirstDirSector, DirectoryStream.Start);
  }
  internal(DirectoryStream, LoadU32LE(h + olehdr::kFirstDirSector));
  // The size comes from the chain, not from a stored field, so it is a whole number of sectors.
  DirectoryStream.Size = ChainLength(DirectoryStream.Start) * SectorSize;
  internal(MiniFATStream, LoadU32LE(h + olehdr::kFirstMiniFATSector));
  MiniFATStream.Size = ChainLength(MiniFATStream.Start) * SectorSize;

  uint8_t rootBytes[TWCBFStructuredStorageDirectoryEntry::kSize] = {};
  StreamSeek(DirectoryStream, 0, 0);
  const bool haveRoot = StreamRead(DirectoryStream, rootBytes, sizeof rootBytes) == sizeof rootBytes;
  StreamSeek(DirectoryStream, 0, 0);
  const auto root = TWCBFStructuredStorageDirectoryEntry::FromBytes(rootBytes);
  DropMiniChain();
  // The root entry holds the start and size of the mini stream. If it could not be read, its
  // zeroed bytes would name sector 0, so an empty chain is used instead.
  internal(MiniStream, haveRoot ? root.StartSector : ENDOFCHAIN);
  MiniStream.Size = haveRoot ? root.StreamSize : 0;
  // Mini sectors that really exist: the root may claim more than its chain holds.
  const uint64_t capacity = static_cast<uint64_t>(ChainLength(MiniStream.Start)) * SectorSize;
  // Rounds up to whole mini sectors: with 64-byte ones, a size of 2000 in a chain holding 1024
  // bytes gives 16, and a size of 100 gives 2.
  miniSectorLimit_ =
      (std::min<uint64_t>(capacity, static_cast<uint64_t>(MiniStream.Size)) + miniSectorSize_ - 1) /
      miniSectorSize_;
  return !shortHeader;
}

void TFATIndirect::Close() {
  if (!opened_ || closed_) return;
  // Set before the writing starts, so if a write throws, the destructor's call does not try again.
  closed_ = true;
  // Must come before Modified is tested, as writing a dirty cache sets it.
  FlushFATCache();
  if (Modified) {
    std::vector<uint8_t> bytes(SectorSize);
    for (size_t b = 0; b < DIFAT.size(); ++b) {
      for (uint32_t e = 0; e < EntriesPerSector; ++e) StoreU32LE(bytes.data() + e * 4, DIFAT[b][e]);
      // Slots and links set during allocation have existed only in memory until now.
      WriteSector(difatSectors_[b], bytes.data());
    }
  }
  DIFAT.clear();
  difatSectors_.clear();
  if (Modified) {
    uint8_t* h = Header.data();
    // These chains may have got their first sector since opening, so the header takes the current
    // starts.
    StoreU32LE(h + olehdr::kFirstDirSector, DirectoryStream.Start);
    StoreU32LE(h + olehdr::kFirstMiniFATSector, MiniFATStream.Start);
    StoreU32LE(h + olehdr::kNumMiniFATSectors, static_cast<uint32_t>(MiniFATStream.Size / SectorSize));
    Stream->SetPosition(0);
    Stream->WriteBuffer(h, olehdr::kSize);
    const int64_t size = Stream->GetSize();
    if (size >= FirstSectorOffset) {
      // Pads the file to a whole sector, so that a later read of the last sector is not short: at
      // 1700 bytes with 512-byte sectors r is 164, and 348 bytes bring the file to 2048.
      const int64_t r = (size - FirstSectorOffset) % SectorSize;
      if (r != 0) {
        std::vector<uint8_t> fill(static_cast<size_t>(SectorSize - r), 0xFF);
        Stream->SetPosition(size);
        Stream->WriteBuffer(fill.data(), static_cast<int64_t>(fill.size()));
      }
    }
  }
}

}  // namespace korvix
