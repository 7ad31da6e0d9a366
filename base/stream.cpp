#include "base/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/exception.h"

namespace korvix {
namespace {

// The position a seek of offset from origin reaches, given the current
// position and the stream's size.
int64_t SeekTarget(int64_t position, int64_t size, int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::Beginning:
      return offset;
    case TSeekOrigin::Current:
      return position + offset;
    case TSeekOrigin::End:
      return size + offset;
  }
  return position;
}

}  // namespace

int64_t TStream::GetPosition() { return Seek(0, TSeekOrigin::Current); }

void TStream::SetPosition(int64_t position) { Seek(position, TSeekOrigin::Beginning); }

int64_t TStream::GetSize() {
  const int64_t position = Seek(0, TSeekOrigin::Current);
  const int64_t size = Seek(0, TSeekOrigin::End);
  Seek(position, TSeekOrigin::Beginning);
  return size;
}

void TStream::SetSize(int64_t) {}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    const int32_t piece = static_cast<int32_t>(std::min<int64_t>(count, kCopyChunk));
    if (Read(out, piece) != piece) throw EStreamError(kStreamReadError);
    out += piece;
    count -= piece;
  }
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    const int32_t piece = static_cast<int32_t>(std::min<int64_t>(count, kCopyChunk));
    if (Write(in, piece) != piece) throw EStreamError(kStreamWriteError);
    in += piece;
    count -= piece;
  }
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  const int64_t total = count;
  if (count <= 0) return 0;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(count, kCopyChunk)));
  while (count > 0) {
    const int32_t piece = static_cast<int32_t>(std::min<int64_t>(count, kCopyChunk));
    source.ReadBuffer(buffer.data(), piece);
    WriteBuffer(buffer.data(), piece);
    count -= piece;
  }
  return total;
}

// ---- TMemoryStream ----

TMemoryStream::TMemoryStream(std::string_view bytes)
    : data_(reinterpret_cast<const uint8_t*>(bytes.data()),
            reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size()) {}

int32_t TMemoryStream::Read(void* buffer, int32_t count) {
  const auto size = static_cast<int64_t>(data_.size());
  if (count <= 0 || position_ < 0 || position_ >= size) return 0;
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(count, size - position_));
  std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  if (position_ < 0) throw EStreamError(kStreamWriteError);
  const auto* in = static_cast<const uint8_t*>(buffer);
  const auto size = static_cast<int64_t>(data_.size());
  if (position_ > size) data_.resize(static_cast<size_t>(position_));  // zero-filled gap
  // Overwrite what lies inside, append the rest (appending without zero-filling first).
  const int64_t inside = std::min<int64_t>(count, static_cast<int64_t>(data_.size()) - position_);
  if (inside > 0) std::memcpy(data_.data() + position_, in, static_cast<size_t>(inside));
  if (inside < count) data_.insert(data_.end(), in + std::max<int64_t>(inside, 0), in + count);
  position_ += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  position_ = SeekTarget(position_, static_cast<int64_t>(data_.size()), offset, origin);
  return position_;
}

void TMemoryStream::SetSize(int64_t size) {
  if (size < 0) size = 0;
  data_.resize(static_cast<size_t>(size));
}

void TMemoryStream::Clear() {
  data_.clear();
  data_.shrink_to_fit();
  position_ = 0;
}

// ---- TFileStream ----

TFileStream::TFileStream(const std::string& path, TFileMode mode) : fileName_(path) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case TFileMode::OpenRead:
      flags |= O_RDONLY;
      break;
    case TFileMode::OpenReadWrite:
      flags |= O_RDWR;
      break;
    case TFileMode::Create:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
  }
  do {
    fd_ = ::open(path.c_str(), flags, 0666);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    const char* what = mode == TFileMode::Create ? kUnableToCreateFile : kUnableToOpenFile;
    throw EStreamError(std::string(what) + path + "\"");
  }
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

int32_t TFileStream::Read(void* buffer, int32_t count) {
  if (count <= 0 || position_ < 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd_, out + done, static_cast<size_t>(count - done), position_ + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<int32_t>(n);
  }
  position_ += done;
  return done;
}

int32_t TFileStream::Write(const void* buffer, int32_t count) {
  if (count <= 0 || position_ < 0) return 0;
  const auto* in = static_cast<const uint8_t*>(buffer);
  int32_t done = 0;
  while (done < count) {
    const ssize_t n = ::pwrite(fd_, in + done, static_cast<size_t>(count - done), position_ + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<int32_t>(n);
  }
  position_ += done;
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  // The size is asked for only when the end is the origin (an fstat).
  position_ = SeekTarget(position_, origin == TSeekOrigin::End ? GetSize() : 0, offset, origin);
  return position_;
}

int64_t TFileStream::GetSize() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

void TFileStream::SetSize(int64_t size) {
  if (size < 0 || ::ftruncate(fd_, size) != 0) throw EStreamError(kStreamWriteError);
}

void TFileStream::Flush() {
  if (::fsync(fd_) != 0) throw EStreamError(kStreamWriteError);
}

bool IsExistingFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace korvix
