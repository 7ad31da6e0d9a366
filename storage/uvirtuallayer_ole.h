// TVirtualLayer_OLE: a virtual layer over a Compound File Binary container.
// Storages are folders, streams are files, the root entry is "/". The whole
// directory is read into memory by Initialize; file data is read on demand.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/messages.h"
#include "storage/uvirtuallayer.h"
#include "storage/uvirtuallayer_ole_helpers.h"

namespace korvix {

class TVirtualLayer_OLE : public TVirtualLayer {
 public:
  // Does not own the source.
  explicit TVirtualLayer_OLE(TStream* source);
  // Writes back as Close does; errors there are lost, so writers call Close.
  ~TVirtualLayer_OLE() override;

  // Reads the header, the allocation tables and the directory.
  bool Initialize() override;
  // Writes a new, empty container to the (empty, writable) source and loads it.
  bool InitializeNew();
  // When anything changed: writes the directory, then the allocation tables
  // and the header. Raises on failure. Runs once; streams must be closed.
  void Close();

  int32_t DoOpenFile(const std::string& path, int32_t mode) override;
  bool DoCloseFile(int32_t handle) override;
  std::unique_ptr<TVirtualLayer_FolderList> DoFindList(const std::string& path,
                                                       const std::string& mask) override;
  int64_t DoSeek(int32_t handle, uint16_t origin, int64_t offset) override;
  int64_t DoRead(int32_t handle, void* buffer, int64_t count) override;
  int64_t DoWrite(int32_t handle, const void* buffer, int64_t count) override;
  int64_t DoGetSize(int32_t handle) override;
  bool DoSetSize(int32_t handle, int64_t newSize) override;
  bool DoDeleteFile(const std::string& path) override;
  int64_t DoFreeSpace(const std::string& path) override;
  bool DoFlush() override;
  bool DoMakeFolder(const std::string& path) override;
  bool DoRemoveFolder(const std::string& path) override;

  // Answers from the folder's name index when no mount can take part (the
  // same result as listing the folder with the name as mask).
  bool FileExists(const std::string& path) override;

  // Directory number of the entry at path, or -1; "/" is entry 0.
  int32_t FindEntry(const std::string& path) const;
  // Root of the sibling tree listing the folder at path, or -1.
  int32_t FindFolderChild(const std::string& path) const;
  // The live entries listed in the storage `entry`, in listing order (none
  // for a stream, an empty storage or a bad number).
  std::vector<uint32_t> Children(int32_t entry) const;
  // The first live entry named `name` among the storage's children, or -1:
  // one step of FindEntry.
  int32_t FindChild(int32_t entry, std::u16string_view name) const;

  TFATIndirect& Container() { return *FAT; }
  const std::vector<TWCBFStructuredStorageDirectoryEntry>& GetDirectory() const { return Directory; }

 private:
  bool LoadDirectory();
  bool ValidLink(uint32_t id) const { return id != kNoEntry && id < Directory.size(); }
  // The live entries of one sibling tree: its members in pre-order (the
  // listing order) with their names as listed, and two sorted views for
  // lookups by UTF-16 name (opening) and by UTF-8 name (FileExists); among
  // equal names the first in pre-order comes first, as a tree search finds it.
  struct TFolderIndex {
    std::vector<uint32_t> Members;
    std::vector<std::string> Names;
    std::vector<std::u16string_view> Units;  // into Directory, which no change moves while indexed
    std::vector<uint32_t> ByUnits;
    std::vector<uint32_t> ByName;
  };
  // Built on first use for the tree rooted at node, kept until the directory
  // changes. The caller holds indexLock_.
  const TFolderIndex& IndexOf(uint32_t node) const;
  void DropIndexes();
  int32_t SearchTree(uint32_t node, std::u16string_view name) const;
  TWCBFOpenStream* Slot(int32_t handle);
  uint32_t NewEntry(uint8_t type);
  void InsertEntry(uint32_t newIndex, uint32_t at);

  std::vector<TWCBFOpenStream> OpenStreams;
  std::unique_ptr<TFATIndirect> FAT;
  std::vector<TWCBFStructuredStorageDirectoryEntry> Directory;
  bool closed_ = false;
  bool writeChecked_ = false;  // CheckBeforeWrite passed
  // Lookups may come from several reading threads; the lock guards the
  // indexes and the walk marks while one is found or built.
  mutable std::mutex indexLock_;
  mutable std::unordered_map<uint32_t, std::unique_ptr<TFolderIndex>> indexes_;
  // Visit marks of the tree walk: an entry is visited in the current walk
  // when its mark equals walkStamp_, so no walk clears a mark per entry.
  mutable std::vector<uint32_t> walkMarks_;
  mutable uint32_t walkStamp_ = 0;
};

}  // namespace korvix
