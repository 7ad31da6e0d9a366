// The 128-byte directory entry record, decoded and encoded field by field.
#include "base/lereader.h"
#include "storage/uvirtuallayer_ole_helpers.h"

namespace korvix {

// Converts a directory entry between its little-endian bytes and a struct one field at a time, so
// struct padding does not matter. FromBytes and ToBytes use the same offsets and check nothing, so
// damaged values reach the caller as they are. Name and NameLength are separate fields: GetName
// goes by the terminating zero, while SetName updates both.
TWCBFStructuredStorageDirectoryEntry TWCBFStructuredStorageDirectoryEntry::Unused() {
  TWCBFStructuredStorageDirectoryEntry e;
  // A link of 0 would name the root entry, so "no link" needs kNoEntry.
  e.LeftSiblingID = e.RightSiblingID = e.ChildID = kNoEntry;
  e.StartSector = 0;
  return e;
}

TWCBFStructuredStorageDirectoryEntry TWCBFStructuredStorageDirectoryEntry::FromBytes(
    std::span<const uint8_t, kSize> bytes) {
  const uint8_t* b = bytes.data();
  TWCBFStructuredStorageDirectoryEntry e;
  // Units after the terminating zero are kept too, so ToBytes gives back what was read.
  for (size_t k = 0; k < oledir::kNameUnits; ++k)
    e.Name[k] = static_cast<char16_t>(LoadU16LE(b + oledir::kName + k * 2));
  e.NameLength = LoadU16LE(b + oledir::kNameLength);
  e.ObjectType = b[oledir::kObjectType];
  e.Colour = b[oledir::kColour];
  e.LeftSiblingID = LoadU32LE(b + oledir::kLeftSiblingID);
  e.RightSiblingID = LoadU32LE(b + oledir::kRightSiblingID);
  e.ChildID = LoadU32LE(b + oledir::kChildID);
  for (size_t k = 0; k < oledir::kCLSIDSize; ++k) e.CLSID[k] = b[oledir::kCLSID + k];
  e.StateBits = LoadU32LE(b + oledir::kStateBits);
  e.CreationTime = LoadU64LE(b + oledir::kCreationTime);
  e.ModificationTime = LoadU64LE(b + oledir::kModificationTime);
  e.StartSector = LoadU32LE(b + oledir::kStartSector);
  e.StreamSize = LoadU32LE(b + oledir::kStreamSize);
  e.StreamSizeHigh = LoadU32LE(b + oledir::kStreamSizeHigh);
  return e;
}

void TWCBFStructuredStorageDirectoryEntry::ToBytes(std::span<uint8_t, kSize> bytes) const {
  uint8_t* b = bytes.data();
  for (size_t k = 0; k < oledir::kNameUnits; ++k) StoreU16LE(b + oledir::kName + k * 2, Name[k]);
  StoreU16LE(b + oledir::kNameLength, NameLength);
  b[oledir::kObjectType] = ObjectType;
  b[oledir::kColour] = Colour;
  StoreU32LE(b + oledir::kLeftSiblingID, LeftSiblingID);
  StoreU32LE(b + oledir::kRightSiblingID, RightSiblingID);
  StoreU32LE(b + oledir::kChildID, ChildID);
  for (size_t k = 0; k < oledir::kCLSIDSize; ++k) b[oledir::kCLSID + k] = CLSID[k];
  StoreU32LE(b + oledir::kStateBits, StateBits);
  StoreU64LE(b + oledir::kCreationTime, CreationTime);
  StoreU64LE(b + oledir::kModificationTime, ModificationTime);
  StoreU32LE(b + oledir::kStartSector, StartSector);
  StoreU32LE(b + oledir::kStreamSize, StreamSize);
  StoreU32LE(b + oledir::kStreamSizeHigh, StreamSizeHigh);
}

std::u16string TWCBFStructuredStorageDirectoryEntry::GetName() const {
  // Stops at the end of the array if there is no zero, and ignores NameLength, which may disagree
  // with the name in a damaged entry.
  size_t n = 0;
  while (n < Name.size() && Name[n] != 0) ++n;
  return std::u16string(Name.data(), n);
}

void TWCBFStructuredStorageDirectoryEntry::SetName(std::u16string_view name) {
  const size_t n = name.size() < Name.size() ? name.size() : Name.size();
  // Clearing first keeps the tail of a longer old name from staying behind the new one.
  Name.fill(0);
  for (size_t k = 0; k < n; ++k) Name[k] = name[k];
  // Counts bytes and includes the terminating zero: "Root Entry" has 10 units, so (10 + 1) * 2 =
  // 22.
  NameLength = static_cast<uint16_t>((n + 1) * 2);
}

}  // namespace korvix
