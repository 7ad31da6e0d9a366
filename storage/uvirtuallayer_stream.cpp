/*
 * Reads and writes one file of a virtual layer as a stream by passing each operation, with the
 * file handle, to the layer. The constructor opens the handle, and Close or the destructor gives
 * it back. After Close, reads and writes return 0 and seeks return -1 instead of raising.
 */
#include "storage/uvirtuallayer_stream.h"

#include "base/exception.h"

namespace korvix {

TVirtualLayer_Stream::TVirtualLayer_Stream(TVirtualLayer* layer, const std::string& path, int32_t mode)
    : Layer(layer) {
  FileHandle = Layer->OpenFile(path, mode);
  // A throw here means the destructor will not run, and with a null handle there is nothing to
  // close.
  if (!FileHandle) throw EStreamError(kUnableToOpenStream + path);
  FileName = path;
}

TVirtualLayer_Stream::~TVirtualLayer_Stream() {
  if (!FileHandle) return;
  try {
    // The layer is borrowed and must still exist here if the file is open.
    Layer->CloseFile(std::move(FileHandle));
  } catch (...) {
    // Closing may save a changed small stream; a destructor cannot report.
  }
}

void TVirtualLayer_Stream::Close() {
  if (FileHandle) Layer->CloseFile(std::move(FileHandle));
}

int32_t TVirtualLayer_Stream::Read(void* buffer, int32_t count) {
  if (!FileHandle) return 0;
  return static_cast<int32_t>(Layer->Read(*FileHandle, buffer, count));
}

int32_t TVirtualLayer_Stream::Write(const void* buffer, int32_t count) {
  if (!FileHandle) return 0;
  return static_cast<int32_t>(Layer->Write(*FileHandle, buffer, count));
}

int64_t TVirtualLayer_Stream::Seek(int64_t offset, TSeekOrigin origin) {
  uint16_t code = 0;
  switch (origin) {
    case TSeekOrigin::Beginning:
      code = 0;
      break;
    case TSeekOrigin::Current:
      code = 1;
      break;
    case TSeekOrigin::End:
      code = 2;
      break;
  }
  if (!FileHandle) return -1;
  return Layer->Seek(*FileHandle, code, offset);
}

int32_t TVirtualLayer_Stream::Seek(int32_t offset, uint16_t origin) {
  if (!FileHandle) return -1;
  return static_cast<int32_t>(Layer->Seek(*FileHandle, origin, offset));
}

// A seek by 0 from the current position asks for it without moving.
int64_t TVirtualLayer_Stream::GetPosition() { return !FileHandle ? -1 : Layer->Seek(*FileHandle, 1, 0); }

void TVirtualLayer_Stream::SetPosition(int64_t position) {
  if (FileHandle) Layer->Seek(*FileHandle, 0, position);
}

}  // namespace korvix
