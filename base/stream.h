// Byte streams: the abstract TStream with 64-bit position and size, a growable
// in-memory kind and a file kind opened by UTF-8 path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvix {

enum class TSeekOrigin { Beginning, Current, End };

class TStream {
 public:
  // Largest block CopyFrom moves at once.
  static constexpr int32_t kCopyChunk = 131072;

  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  // Delivers up to count bytes; fewer only at the end of the data. A count of
  // 0 or less delivers nothing.
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // Returns the new position.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

  virtual int64_t GetPosition();
  virtual void SetPosition(int64_t position);
  // Default: remember the position, seek to the end, seek back.
  virtual int64_t GetSize();
  // Default: changes nothing.
  virtual void SetSize(int64_t size);

  // Full transfers: a short read raises "Stream read error", a short write
  // "Stream write error" (EStreamError).
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);

  // Copies count bytes from source at its position, in chunks of at most
  // kCopyChunk bytes; a chunk the source cannot fill raises "Stream read
  // error". A count of 0 copies the whole source from its start. Returns the
  // number of bytes copied.
  int64_t CopyFrom(TStream& source, int64_t count);
};

// Growable in-memory stream with direct access to its bytes. The position may
// lie past the end; a write there fills the gap with zeros.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string_view bytes);

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetPosition() override { return position_; }
  void SetPosition(int64_t position) override { position_ = position; }
  int64_t GetSize() override { return static_cast<int64_t>(data_.size()); }
  // Grows with zeros or cuts; the position stays unless it lay past a cut.
  void SetSize(int64_t size) override;

  // Empties the stream and sets the position to 0.
  void Clear();
  uint8_t* Memory() { return data_.data(); }
  const uint8_t* Memory() const { return data_.data(); }
  std::span<const uint8_t> Bytes() const { return data_; }
  size_t Length() const { return data_.size(); }

 private:
  std::vector<uint8_t> data_;
  int64_t position_ = 0;
};

enum class TFileMode {
  OpenRead,       // existing file, read only
  OpenReadWrite,  // existing file, read and write
  Create,         // create or truncate, read and write
};

// File stream opened by UTF-8 path. Opening for reading fails with
// "Unable to open file "PATH""; creating with "Unable to create file "PATH"".
class TFileStream : public TStream {
 public:
  TFileStream(const std::string& path, TFileMode mode);
  ~TFileStream() override;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t size) override;

  // Pushes written data to the disk (fsync); raises on failure.
  void Flush();
  const std::string& FileName() const { return fileName_; }

 private:
  int fd_ = -1;
  int64_t position_ = 0;
  std::string fileName_;
};

// True when path names an existing regular file (not a directory, not a
// device or pipe that could block or never end). Never throws.
bool IsExistingFile(const std::string& path);

}  // namespace korvix
