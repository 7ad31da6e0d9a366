// TVirtualLayer_OLE: a virtual layer over a Compound File Binary container.
// Storages are folders, streams are files, the root entry is "/". The whole
// directory is read into memory by Initialize; file data is read on demand.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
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

  // Directory number of the entry at path, or -1; "/" is entry 0.
  int32_t FindEntry(const std::string& path) const;
  // Root of the sibling tree listing the folder at path, or -1.
  int32_t FindFolderChild(const std::string& path) const;

  TFATIndirect& Container() { return *FAT; }
  const std::vector<TWCBFStructuredStorageDirectoryEntry>& GetDirectory() const { return Directory; }

 private:
  bool LoadDirectory();
  bool ValidLink(uint32_t id) const { return id != kNoEntry && id < Directory.size(); }
  int32_t SearchTree(uint32_t node, const std::u16string& name) const;
  TWCBFOpenStream* Slot(int32_t handle);
  uint32_t NewEntry(uint8_t type);
  void InsertEntry(uint32_t newIndex, uint32_t at);

  std::vector<TWCBFOpenStream> OpenStreams;
  std::unique_ptr<TFATIndirect> FAT;
  std::vector<TWCBFStructuredStorageDirectoryEntry> Directory;
  bool closed_ = false;
};

}  // namespace korvix
