// TVirtualLayer: an abstract file system addressed by "/"-separated UTF-8
// paths. A concrete layer implements the Do* primitives on integer handles;
// the routed operations here pass every path through the mount table first.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/stream.h"
#include "storage/uvirtuallayer_types.h"

namespace korvix {

class TVirtualLayer_Stream;

// Open modes.
inline constexpr int32_t kOpenRead = 0;
inline constexpr int32_t kOpenCreate = 0xFF00;

// An open file: the layer whose primitives serve it, and that layer's handle.
struct TVirtualFileHandle {
  TVirtualLayer* Layer = nullptr;
  int32_t Handle = 0;
};

class TVirtualLayer {
 public:
  explicit TVirtualLayer(TStream* source);
  TVirtualLayer(const TVirtualLayer&) = delete;
  TVirtualLayer& operator=(const TVirtualLayer&) = delete;
  virtual ~TVirtualLayer();

  virtual bool Initialize() { return true; }

  // Primitives of a concrete layer.
  virtual int32_t DoOpenFile(const std::string& path, int32_t mode) = 0;
  virtual bool DoCloseFile(int32_t handle) = 0;
  virtual std::unique_ptr<TVirtualLayer_FolderList> DoFindList(const std::string& path,
                                                               const std::string& mask) = 0;
  virtual int64_t DoSeek(int32_t handle, uint16_t origin, int64_t offset) = 0;
  virtual int64_t DoRead(int32_t handle, void* buffer, int64_t count) = 0;
  virtual int64_t DoWrite(int32_t handle, const void* buffer, int64_t count) = 0;
  virtual int64_t DoGetSize(int32_t handle) = 0;
  // Changes the size of an open file.
  virtual bool DoSetSize(int32_t handle, int64_t newSize) = 0;
  virtual bool DoDeleteFile(const std::string& path) = 0;
  // Free space below a folder, in bytes.
  virtual int64_t DoFreeSpace(const std::string& path) = 0;
  // Pushes pending changes to the source.
  virtual bool DoFlush() = 0;
  virtual bool DoMakeFolder(const std::string& path) = 0;
  virtual bool DoRemoveFolder(const std::string& path) = 0;

  virtual bool CopyFile(const std::string& source, const std::string& target);
  virtual bool MoveFile(const std::string& source, const std::string& target);
  virtual void Lock();
  virtual void Unlock();
  virtual bool FileExists(const std::string& path);
  virtual bool MountedMoveFile(const std::string& source, const std::string& target);
  virtual bool MountedCopyFile(const std::string& source, const std::string& target);
  virtual void BeforeUnmount() {}

  // A stream at position 0 on the file; null when it cannot be opened.
  std::unique_ptr<TVirtualLayer_Stream> CreateStream(const std::string& path, int32_t mode);
  std::unique_ptr<TVirtualFileHandle> OpenFile(const std::string& path, int32_t mode);
  bool CloseFile(std::unique_ptr<TVirtualFileHandle> handle);
  int64_t Read(const TVirtualFileHandle& handle, void* buffer, int64_t count);
  int64_t Write(const TVirtualFileHandle& handle, const void* buffer, int64_t count);
  int64_t Seek(const TVirtualFileHandle& handle, uint16_t origin, int64_t offset);
  int64_t GetFileSize(const TVirtualFileHandle& handle);
  std::unique_ptr<TVirtualLayer_FolderList> FindList(const std::string& path, const std::string& mask);
  bool DeleteFile(const std::string& path);
  bool CopyFileContents(const std::string& source, const std::string& target);

  // Mounts `layer` at `path` (any form): it answers for everything below.
  void Mount(const std::string& path, std::unique_ptr<TVirtualLayer> layer);

  static void SplitPath(const std::string& path, std::vector<std::string>& list);
  static std::string NormalizePath(const std::string& path);
  static void SplitFileName(const std::string& path, std::string& folder, std::string& name);
  TVirtualLayer* ResolveMount(const std::string& path, std::string& relative);
  TVirtualLayer* RootLayer();
  std::string FullPath() const;

  TStream* GetSource() const { return Source; }

 protected:
  std::vector<TVirtualMountPoint> MountPoints;
  bool OwnsSource = false;
  TVirtualLayer* Parent = nullptr;
  TStream* Source = nullptr;
  std::string MountPath;
  // The source when OwnsSource is set.
  std::unique_ptr<TStream> ownedSource_;

 private:
  TVirtualLayer* FindMount(const std::string& folder);
  TVirtualLayer* FinalLayer(const std::string& path);
  std::string DeepRelativePath(const std::string& path);
  std::string ToFull(const std::string& path) const;

  std::recursive_mutex lock_;
};

}  // namespace korvix
