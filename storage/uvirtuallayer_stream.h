// TVirtualLayer_Stream: one file of a virtual layer as a byte stream. It owns
// only its file handle; every operation goes through the layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/stream.h"
#include "storage/uvirtuallayer.h"

namespace korvix {

class TVirtualLayer_Stream : public TStream {
 public:
  // Opens the file; raises EStreamError "Unable to open PATH" when the layer
  // cannot open it.
  TVirtualLayer_Stream(TVirtualLayer* layer, const std::string& path, int32_t mode);
  ~TVirtualLayer_Stream() override;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  // Origin codes 0 (start), 1 (current position), 2 (end).
  int32_t Seek(int32_t offset, uint16_t origin);
  int64_t GetPosition() override;
  void SetPosition(int64_t position) override;

  const std::string& GetFileName() const { return FileName; }
  // Closes the file now, letting errors of the close (saving a changed small
  // stream) reach the caller; the destructor then has nothing left to do.
  void Close();

 private:
  TVirtualLayer* Layer;
  std::unique_ptr<TVirtualFileHandle> FileHandle;
  std::string FileName;
};

}  // namespace korvix
