#include "storage/uvirtuallayer_ole.h"

#include <algorithm>
#include <iterator>

#include "base/exception.h"
#include "base/utf.h"

namespace korvix {
namespace {

// A name field holds 32 units, the last one the terminating zero.
constexpr size_t kMaxNameUnits = oledir::kNameUnits - 1;

}  // namespace

TVirtualLayer_OLE::TVirtualLayer_OLE(TStream* source)
    : TVirtualLayer(source), FAT(std::make_unique<TFATIndirect>(source)) {}

TVirtualLayer_OLE::~TVirtualLayer_OLE() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report; writers call Close first and see the error.
  }
}

bool TVirtualLayer_OLE::Initialize() {
  if (!FAT->OpenContainer(false)) return false;
  return LoadDirectory();
}

bool TVirtualLayer_OLE::InitializeNew() {
  if (!FAT->OpenContainer(true)) return false;
  return LoadDirectory();
}

bool TVirtualLayer_OLE::LoadDirectory() {
  OpenStreams.clear();
  OpenStreams.push_back({0, FAT->DirectoryStream});
  Directory.clear();
  DropIndexes();
  // Every entry of the chain is loaded, free ones too: entries behind a free
  // one are as live as any, and a free slot keeps its number so that links
  // stay valid (fuzz/regressions/cfb/free-entries-between-live-entries).
  // Memory follows the entries the chain really holds.
  // Read in blocks of entries rather than one transfer per entry; the
  // entries are the same, and loading ends at the first incomplete one.
  constexpr size_t kEntrySize = TWCBFStructuredStorageDirectoryEntry::kSize;
  std::vector<uint8_t> block(kEntrySize * 512);
  while (true) {
    const int32_t got =
        FAT->StreamRead(FAT->DirectoryStream, block.data(), static_cast<int32_t>(block.size()));
    const size_t whole = static_cast<size_t>(std::max(got, 0)) / kEntrySize;
    for (size_t k = 0; k < whole; ++k)
      Directory.push_back(TWCBFStructuredStorageDirectoryEntry::FromBytes(
          std::span<const uint8_t, kEntrySize>(block.data() + k * kEntrySize, kEntrySize)));
    if (static_cast<size_t>(std::max(got, 0)) != block.size()) break;
  }
  // A root entry without a name holds no container.
  if (!Directory.empty() && Directory[0].NameLength == 0) Directory.clear();
  return !Directory.empty();
}

void TVirtualLayer_OLE::Close() {
  if (closed_) return;
  closed_ = true;
  if (FAT->Modified && !Directory.empty()) {
    Directory[0].StartSector = FAT->MiniStream.Start;
    Directory[0].StreamSize = static_cast<uint32_t>(FAT->MiniStream.Size);
    FAT->StreamSeek(FAT->DirectoryStream, 0, 0);
    // Every loaded entry goes back in its slot, then unused entries fill the
    // last sector. Nothing is written past the entries the chain held or the
    // layer added, so no entry is lost to an end marker.
    uint8_t bytes[TWCBFStructuredStorageDirectoryEntry::kSize];
    auto put = [&](const TWCBFStructuredStorageDirectoryEntry& entry) {
      entry.ToBytes(bytes);
      if (FAT->StreamWrite(FAT->DirectoryStream, bytes, sizeof bytes) != sizeof bytes)
        throw EStreamError(kStreamWriteError);
    };
    for (const auto& entry : Directory) put(entry);
    const auto unused = TWCBFStructuredStorageDirectoryEntry::Unused();
    while (FAT->DirectoryStream.Position % FAT->SectorSize != 0) put(unused);
  }
  FAT->Close();
}

// ---- Directory lookups ----

int32_t TVirtualLayer_OLE::FindEntry(const std::string& path) const {
  std::vector<std::string> parts;
  SplitPath(path, parts);
  // "/" is the root even when the directory holds nothing else, so that a
  // fresh container can receive its first stream.
  if (parts.empty()) return Directory.empty() ? -1 : 0;
  if (Directory.size() < 2) return -1;
  int32_t current = 0;
  for (const std::string& part : parts) {
    current = FindChild(current, Utf8ToUtf16(part));
    if (current < 0) return -1;
  }
  return current;
}

int32_t TVirtualLayer_OLE::FindChild(int32_t entry, std::u16string_view name) const {
  if (entry < 0 || !ValidLink(static_cast<uint32_t>(entry))) return -1;
  const uint32_t child = Directory[static_cast<uint32_t>(entry)].ChildID;
  return ValidLink(child) ? SearchTree(child, name) : -1;
}

int32_t TVirtualLayer_OLE::FindFolderChild(const std::string& path) const {
  if (Directory.size() < 2) return -1;
  std::vector<std::string> parts;
  SplitPath(path, parts);
  uint32_t node = Directory[0].ChildID;
  for (const std::string& part : parts) {
    if (!ValidLink(node)) return -1;
    const int32_t found = SearchTree(node, Utf8ToUtf16(part));
    if (found < 0) return -1;
    node = Directory[static_cast<uint32_t>(found)].ChildID;
  }
  return ValidLink(node) ? static_cast<int32_t>(node) : -1;
}

std::vector<uint32_t> TVirtualLayer_OLE::Children(int32_t entry) const {
  if (entry < 0 || !ValidLink(static_cast<uint32_t>(entry))) return {};
  const uint32_t child = Directory[static_cast<uint32_t>(entry)].ChildID;
  if (!ValidLink(child)) return {};
  std::lock_guard<std::mutex> hold(indexLock_);
  return IndexOf(child).Members;
}

std::unique_ptr<TVirtualLayer_FolderList> TVirtualLayer_OLE::DoFindList(const std::string& path,
                                                                        const std::string& mask) {
  auto list = std::make_unique<TVirtualLayer_FolderList>(path);
  const int32_t node = FindFolderChild(path);
  if (node < 0) return list;
  const TMaskFile matcher(mask);
  std::lock_guard<std::mutex> hold(indexLock_);
  const TFolderIndex& index = IndexOf(static_cast<uint32_t>(node));
  for (size_t k = 0; k < index.Members.size(); ++k) {
    if (!matcher.Matches(index.Names[k])) continue;
    const auto& e = Directory[index.Members[k]];
    const bool folder = e.ObjectType == kObjectStorage;
    list->Add(std::make_unique<TVirtualLayer_Item>(index.Names[k],
                                                   folder ? 0 : static_cast<int64_t>(e.StreamSize), folder));
  }
  return list;
}

bool TVirtualLayer_OLE::FileExists(const std::string& path) {
  if (!MountPoints.empty() || Parent) return TVirtualLayer::FileExists(path);
  std::string folder, name;
  SplitFileName(path, folder, name);
  if (name.empty()) return false;
  // Listing the folder with the name as mask and looking for the name: true
  // when a child has exactly that name and the name matches itself as a mask.
  const int32_t node = FindFolderChild(NormalizePath(folder));
  if (node < 0) return false;
  {
    std::lock_guard<std::mutex> hold(indexLock_);
    const TFolderIndex& index = IndexOf(static_cast<uint32_t>(node));
    const auto at = std::lower_bound(index.ByName.begin(), index.ByName.end(), name,
                                     [&](uint32_t k, const std::string& n) { return index.Names[k] < n; });
    if (at == index.ByName.end() || index.Names[*at] != name) return false;
  }
  return TMaskFile(name).Matches(name);
}

// ---- Entries ----

uint32_t TVirtualLayer_OLE::NewEntry(uint8_t type) {
  // A free entry is reused only when no link points to it: one inside a
  // sibling tree may carry links to live entries, which reuse would cut off.
  std::vector<bool> linked(Directory.size(), false);
  for (const auto& e : Directory)
    for (const uint32_t id : {e.LeftSiblingID, e.RightSiblingID, e.ChildID})
      if (ValidLink(id)) linked[id] = true;
  uint32_t index = static_cast<uint32_t>(Directory.size());
  for (uint32_t i = 1; i < Directory.size(); ++i) {
    if (Directory[i].IsFree() && !linked[i]) {
      index = i;
      break;
    }
  }
  if (index == Directory.size()) Directory.emplace_back();
  TWCBFStructuredStorageDirectoryEntry e;
  e.ObjectType = type;
  e.Colour = kColourBlack;
  e.NameLength = 2;
  e.LeftSiblingID = e.RightSiblingID = e.ChildID = kNoEntry;
  e.StartSector = ENDOFCHAIN;
  Directory[index] = e;
  return index;
}

// Sibling order of the format: shorter names first, then unit by unit after
// upper-casing, so that readers that search the tree find new entries.
static int CompareNames(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  auto upper = [](char16_t c) -> uint16_t {
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))
      return static_cast<uint16_t>(c - 32);
    return static_cast<uint16_t>(c);
  };
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return upper(a[i]) < upper(b[i]) ? -1 : 1;
  return 0;
}

void TVirtualLayer_OLE::InsertEntry(uint32_t newIndex, uint32_t at) {
  const std::u16string name = Directory[newIndex].GetName();
  // Each step descends one level; more steps than entries means a loop.
  for (size_t steps = 0; steps <= Directory.size(); ++steps) {
    auto& node = Directory[at];
    uint32_t& link = CompareNames(name, node.GetName()) < 0 ? node.LeftSiblingID : node.RightSiblingID;
    if (!ValidLink(link)) {
      link = newIndex;
      return;
    }
    at = link;
  }
  throw Exception(kDamagedStream);
}

// ---- Files ----

int32_t TVirtualLayer_OLE::DoOpenFile(const std::string& path, int32_t mode) {
  int32_t index = FindEntry(path);
  if (mode != kOpenCreate && index < 0) return 0;
  // Writes go only to streams below storages: a damaged directory can hang
  // entries below a stream, where lookups find them but listings do not.
  if (mode != kOpenRead) {
    std::vector<std::string> parts;
    SplitPath(path, parts);
    int32_t at = 0;
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
      at = FindChild(at, Utf8ToUtf16(parts[k]));
      if (at < 0 || Directory[static_cast<uint32_t>(at)].ObjectType != kObjectStorage) return 0;
    }
  }
  // Before the first change, the container must be sound enough to write.
  if (mode != kOpenRead && !writeChecked_) {
    FAT->CheckBeforeWrite(Directory);
    writeChecked_ = true;
  }
  if (mode == kOpenCreate) {
    if (index >= 0) {
      // Only a stream can be emptied; a storage has no data chain to release.
      if (Directory[static_cast<uint32_t>(index)].ObjectType != kObjectStream) return 0;
      FAT->Modified = true;
      auto& e = Directory[static_cast<uint32_t>(index)];
      // An empty stream owns no sectors, whatever its start sector says.
      if (e.StreamSize == 0)
        ;
      else if (FAT->IsSmallStream(e.StreamSize))
        FAT->ReleaseMiniChain(e.StartSector, FREESECT);
      else
        FAT->ReleaseChain(e.StartSector, FREESECT);
      e.StartSector = ENDOFCHAIN;
      e.StreamSize = 0;
    } else {
      std::string folder, name;
      SplitFileName(path, folder, name);
      const std::u16string wide = Utf8ToUtf16(name);
      if (wide.empty() || wide.size() > kMaxNameUnits) return 0;
      const int32_t parent = FindEntry(folder);
      if (parent < 0) return 0;
      const uint8_t parentType = Directory[static_cast<uint32_t>(parent)].ObjectType;
      if (parentType != kObjectStorage && parentType != kObjectRoot) return 0;
      FAT->Modified = true;
      DropIndexes();
      index = static_cast<int32_t>(NewEntry(kObjectStream));
      Directory[static_cast<uint32_t>(index)].SetName(wide);
      auto& p = Directory[static_cast<uint32_t>(parent)];
      if (!ValidLink(p.ChildID))
        p.ChildID = static_cast<uint32_t>(index);
      else
        InsertEntry(static_cast<uint32_t>(index), p.ChildID);
    }
  }
  const auto& e = Directory[static_cast<uint32_t>(index)];
  TWCBFStreamState state;
  FAT->InitOpenStream(e.StartSector, static_cast<uint16_t>(mode), state, e.StreamSize);
  size_t slot = 1;
  while (slot < OpenStreams.size() && OpenStreams[slot].EntryIndex != -1) ++slot;
  if (slot == OpenStreams.size()) OpenStreams.emplace_back();
  OpenStreams[slot].EntryIndex = index;
  OpenStreams[slot].State = std::move(state);
  return static_cast<int32_t>(slot + 1);
}

// Handle 1 names the directory's own slot, which no caller receives.
TWCBFOpenStream* TVirtualLayer_OLE::Slot(int32_t handle) {
  const int64_t slot = int64_t{handle} - 1;
  if (slot < 1 || slot >= static_cast<int64_t>(OpenStreams.size())) return nullptr;
  TWCBFOpenStream& s = OpenStreams[static_cast<size_t>(slot)];
  return s.EntryIndex == -1 ? nullptr : &s;
}

bool TVirtualLayer_OLE::DoCloseFile(int32_t handle) {
  TWCBFOpenStream* slot = Slot(handle);
  if (!slot) return false;
  FAT->CloseOpenStream(slot->State);
  auto& e = Directory[static_cast<uint32_t>(slot->EntryIndex)];
  e.StartSector = slot->State.Start;
  e.StreamSize = static_cast<uint32_t>(slot->State.Size);
  slot->EntryIndex = -1;
  slot->State = TWCBFStreamState();
  slot->State.Start = slot->State.Current = ENDOFCHAIN;
  return true;
}

int64_t TVirtualLayer_OLE::DoSeek(int32_t handle, uint16_t origin, int64_t offset) {
  TWCBFOpenStream* slot = Slot(handle);
  return slot ? FAT->StreamSeek(slot->State, origin, offset) : -1;
}

int64_t TVirtualLayer_OLE::DoRead(int32_t handle, void* buffer, int64_t count) {
  TWCBFOpenStream* slot = Slot(handle);
  return slot ? FAT->StreamRead(slot->State, buffer, static_cast<int32_t>(static_cast<uint32_t>(count))) : 0;
}

int64_t TVirtualLayer_OLE::DoWrite(int32_t handle, const void* buffer, int64_t count) {
  TWCBFOpenStream* slot = Slot(handle);
  return slot ? FAT->StreamWrite(slot->State, buffer, static_cast<int32_t>(static_cast<uint32_t>(count))) : 0;
}

int64_t TVirtualLayer_OLE::DoGetSize(int32_t handle) {
  TWCBFOpenStream* slot = Slot(handle);
  return slot ? static_cast<int64_t>(Directory[static_cast<uint32_t>(slot->EntryIndex)].StreamSize) : 0;
}

bool TVirtualLayer_OLE::DoSetSize(int32_t, int64_t) { throw Exception(kNotImplemented); }
bool TVirtualLayer_OLE::DoDeleteFile(const std::string&) { throw Exception(kNotImplemented); }
int64_t TVirtualLayer_OLE::DoFreeSpace(const std::string&) { return 0; }
bool TVirtualLayer_OLE::DoFlush() { return true; }
bool TVirtualLayer_OLE::DoMakeFolder(const std::string&) { throw Exception(kNotImplemented); }
bool TVirtualLayer_OLE::DoRemoveFolder(const std::string&) { throw Exception(kNotImplemented); }

}  // namespace korvix
