// TVirtualLayer_ZIP: a read-only virtual layer over a ZIP archive. Entry
// names are paths below "/", the folders their names imply are folders. The
// archive is read through libzip from the borrowed source stream (never
// copied into memory); entry data is inflated as it is read and counted
// against the decoded-size bounds of base/limits.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/uvirtuallayer.h"

struct zip;
struct zip_file;

namespace korvix {

class TVirtualLayer_ZIP : public TVirtualLayer {
 public:
  // Does not own the source. Layers on several threads may read one source
  // when they share sourceLock: each keeps its own position and moves and
  // reads the source only while holding the lock.
  explicit TVirtualLayer_ZIP(TStream* source, std::mutex* sourceLock = nullptr);
  ~TVirtualLayer_ZIP() override;

  // Opens the archive and indexes its entries; false when libzip cannot open
  // the source as a ZIP archive, or when its entries claim more compressed
  // bytes than the source holds (they overlap); OpenError() says why.
  bool Initialize() override;
  const std::string& OpenError() const { return openError_; }
  // Counts what this layer inflates from now on together with `other`:
  // layers over one package share its decoded-size budget.
  void ShareDecodedBudget(const TVirtualLayer_ZIP& other) { decoded_ = other.decoded_; }

  // Mode 0 only; 0 for a missing path, a folder or any other mode. Raises
  // kDecodedTooLarge / kDecodedOutOfProportion when the entry declares more
  // than its bound, EStreamError kDamagedStream when libzip cannot open it.
  int32_t DoOpenFile(const std::string& path, int32_t mode) override;
  bool DoCloseFile(int32_t handle) override;
  std::unique_ptr<TVirtualLayer_FolderList> DoFindList(const std::string& path,
                                                       const std::string& mask) override;
  // Moves the position only; the next read gets there (forward by reading
  // and dropping, backward by reopening the entry). The end is the declared
  // size.
  int64_t DoSeek(int32_t handle, uint16_t origin, int64_t offset) override;
  // Inflated bytes; a CRC mismatch, broken deflate data or a size other than
  // the declared one raise EStreamError kDamagedStream, more than the entry's
  // bound raises the bound's message, more than the package's bound (all
  // entries together, rereads included) kDecodedOutOfProportion.
  int64_t DoRead(int32_t handle, void* buffer, int64_t count) override;
  int64_t DoWrite(int32_t handle, const void* buffer, int64_t count) override;
  int64_t DoGetSize(int32_t handle) override;
  bool DoSetSize(int32_t handle, int64_t newSize) override;
  bool DoDeleteFile(const std::string& path) override;
  int64_t DoFreeSpace(const std::string& path) override;
  bool DoFlush() override;
  bool DoMakeFolder(const std::string& path) override;
  bool DoRemoveFolder(const std::string& path) override;

  // Entry paths in archive order, in the layer's form ("/Contents/section0.xml").
  std::vector<std::string> EntryPaths() const;
  size_t EntryCount() const { return order_.size(); }
  // The entry behind a path: its index, declared and compressed sizes;
  // false when the path names no file entry.
  struct TEntryInfo {
    uint64_t Index = 0;
    int64_t Size = 0;
    int64_t CompressedSize = 0;
  };
  bool FindEntry(const std::string& path, TEntryInfo& info) const;

  // "a/b//c" and "/a/b/c" give "/a/b/c": the form every lookup uses.
  static std::string CanonicalPath(const std::string& path);

 private:
  struct TOpenEntry;
  struct TSource;
  struct TFolder {
    std::vector<std::string> Folders;
    std::vector<std::pair<std::string, uint64_t>> Files;  // name, entry index
  };
  TOpenEntry* Slot(int32_t handle);
  void Reopen(TOpenEntry& entry);
  int64_t Inflate(TOpenEntry& entry, void* buffer, int64_t count);
  void AddFolderChain(const std::string& folder);

  // Declared before the archive, which reads through it until it is discarded.
  std::unique_ptr<TSource> source_;
  std::unique_ptr<zip, void (*)(zip*)> archive_;
  std::unordered_map<std::string, TEntryInfo> files_;
  std::unordered_map<std::string, TFolder> folders_;
  std::vector<std::string> order_;
  std::vector<std::unique_ptr<TOpenEntry>> open_;
  int64_t sourceSize_ = 0;
  // Bytes inflated from all entries so far (shared by the layers of one
  // load), against PackageDecodedBound(sourceSize_).
  std::shared_ptr<std::atomic<int64_t>> decoded_;
  int64_t decodedBound_ = 0;
  // libzip is used by one thread at a time: every primitive holds this
  // (inflating included), so readers on several threads may share the layer;
  // lookups after Initialize only read. Readers that should inflate side by
  // side use a layer each, over one source and one sourceLock.
  std::mutex zipLock_;
  std::string openError_;
  std::mutex* sourceLock_;
};

}  // namespace korvix
