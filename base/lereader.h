// Little-endian access to bytes: free load/store helpers and TByteReader, a
// cursor over a byte span that checks bounds on every read. Every parser of
// file data reads through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace korvix {

inline uint16_t LoadU16LE(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t LoadU32LE(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
inline uint64_t LoadU64LE(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint64_t>(LoadU32LE(b)) | (static_cast<uint64_t>(LoadU32LE(b + 4)) << 32);
}
inline void StoreU16LE(void* p, uint16_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreU32LE(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreU64LE(void* p, uint64_t v) {
  StoreU32LE(p, static_cast<uint32_t>(v));
  StoreU32LE(static_cast<uint8_t*>(p) + 4, static_cast<uint32_t>(v >> 32));
}

// A read that would pass the end returns false and leaves the cursor where it
// was; nothing is ever read outside the span.
class TByteReader {
 public:
  TByteReader() = default;
  TByteReader(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  explicit TByteReader(std::span<const uint8_t> bytes) : TByteReader(bytes.data(), bytes.size()) {}

  size_t Position() const { return pos_; }
  size_t Size() const { return size_; }
  size_t Remaining() const { return size_ - pos_; }
  bool AtEnd() const { return pos_ >= size_; }
  const uint8_t* Current() const { return data_ + pos_; }

  bool ReadU8(uint8_t& v) {
    if (Remaining() < 1) return false;
    v = data_[pos_++];
    return true;
  }
  bool ReadU16(uint16_t& v) {
    if (Remaining() < 2) return false;
    v = LoadU16LE(data_ + pos_);
    pos_ += 2;
    return true;
  }
  bool ReadU32(uint32_t& v) {
    if (Remaining() < 4) return false;
    v = LoadU32LE(data_ + pos_);
    pos_ += 4;
    return true;
  }
  bool ReadBytes(void* out, size_t n) {
    if (Remaining() < n) return false;
    if (n > 0) std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    return true;
  }
  // Skips n bytes, or to the end when fewer remain; returns false then.
  bool Skip(size_t n) {
    if (Remaining() < n) {
      pos_ = size_;
      return false;
    }
    pos_ += n;
    return true;
  }
  // A reader over the next n bytes (or what remains), advancing past them.
  TByteReader Sub(size_t n) {
    const size_t take = n < Remaining() ? n : Remaining();
    TByteReader sub(data_ + pos_, take);
    pos_ += take;
    return sub;
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
};

}  // namespace korvix
