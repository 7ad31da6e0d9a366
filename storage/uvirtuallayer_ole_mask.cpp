// Name masks and the directory entry record.
#include "base/lereader.h"
#include "storage/uvirtuallayer_ole_helpers.h"

namespace korvix {

// Positions i (mask) and j (name) count from 1, as the matching rules are
// stated that way; names are UTF-8, compared byte by byte.
bool TMaskFile::Matches(const std::string& name) const {
  const std::string& mask = Mask;
  const size_t maskLen = mask.size();
  const size_t nameLen = name.size();
  if (maskLen == 0) return nameLen == 0;
  size_t i = 0, j = 0;
  bool failed = false;
  while (true) {
    ++i;
    if (i > maskLen) break;
    ++j;
    if (j > nameLen) break;
    const char c = mask[i - 1];
    if (c == '?') continue;
    if (c == '*') {
      if (i == maskLen) {
        j = nameLen;
      } else if (mask[i] != name[j - 1]) {
        if (j != nameLen) --i;
      } else if (j > 1) {
        --j;
      }
      continue;
    }
    if (c == name[j - 1] || name[j - 1] == '?') continue;
    failed = true;
    break;
  }
  if (failed || j < nameLen) return false;
  if (i > maskLen) return true;
  return i == maskLen && mask[i - 1] == '*';
}

TWCBFStructuredStorageDirectoryEntry TWCBFStructuredStorageDirectoryEntry::FromBytes(const uint8_t* b) {
  TWCBFStructuredStorageDirectoryEntry e;
  for (size_t k = 0; k < 32; ++k) e.Name[k] = static_cast<char16_t>(LoadU16LE(b + k * 2));
  e.NameLength = LoadU16LE(b + 64);
  e.ObjectType = b[66];
  e.Colour = b[67];
  e.LeftSiblingID = LoadU32LE(b + 68);
  e.RightSiblingID = LoadU32LE(b + 72);
  e.ChildID = LoadU32LE(b + 76);
  for (size_t k = 0; k < 16; ++k) e.CLSID[k] = b[80 + k];
  e.StateBits = LoadU32LE(b + 96);
  e.CreationTime = LoadU64LE(b + 100);
  e.ModificationTime = LoadU64LE(b + 108);
  e.StartSector = LoadU32LE(b + 116);
  e.StreamSize = LoadU32LE(b + 120);
  e.StreamSizeHigh = LoadU32LE(b + 124);
  return e;
}

void TWCBFStructuredStorageDirectoryEntry::ToBytes(uint8_t* b) const {
  for (size_t k = 0; k < 32; ++k) StoreU16LE(b + k * 2, Name[k]);
  StoreU16LE(b + 64, NameLength);
  b[66] = ObjectType;
  b[67] = Colour;
  StoreU32LE(b + 68, LeftSiblingID);
  StoreU32LE(b + 72, RightSiblingID);
  StoreU32LE(b + 76, ChildID);
  for (size_t k = 0; k < 16; ++k) b[80 + k] = CLSID[k];
  StoreU32LE(b + 96, StateBits);
  StoreU64LE(b + 100, CreationTime);
  StoreU64LE(b + 108, ModificationTime);
  StoreU32LE(b + 116, StartSector);
  StoreU32LE(b + 120, StreamSize);
  StoreU32LE(b + 124, StreamSizeHigh);
}

std::u16string TWCBFStructuredStorageDirectoryEntry::GetName() const {
  size_t n = 0;
  while (n < Name.size() && Name[n] != 0) ++n;
  return std::u16string(Name.data(), n);
}

void TWCBFStructuredStorageDirectoryEntry::SetName(std::u16string_view name) {
  const size_t n = name.size() < Name.size() ? name.size() : Name.size();
  Name.fill(0);
  for (size_t k = 0; k < n; ++k) Name[k] = name[k];
  NameLength = static_cast<uint16_t>((n + 1) * 2);
}

}  // namespace korvix
