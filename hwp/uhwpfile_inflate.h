// Raw-deflate decoding (RFC 1951 data without a zlib header): TUnzlibStream,
// a read-only stream that inflates bytes pulled from a source, and
// InflateStream, which decodes one whole compressed stream that may end in a
// 4-byte decoded-length trailer.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <exception>
#include <memory>

#include "base/limits.h"
#include "base/messages.h"
#include "base/stream.h"

namespace korvix {

// The most bytes one decoded stream may reach, and the message for passing it.
struct TDecodedLimit {
  constexpr TDecodedLimit() = default;
  // A plain byte count is reported as the cap.
  constexpr TDecodedLimit(int64_t maxBytes, const char* text = kDecodedTooLarge)
      : bytes(maxBytes), message(text) {}

  int64_t bytes = kMaxDecodedBytes;
  const char* message = kDecodedTooLarge;
};

// The limit for a stream of compressedBytes: DecodedBound, reported as out of
// proportion while it lies below the 1 GiB cap and as the cap once it reaches it.
// Kept inputs: fuzz/regressions/loadhwp/*-deflate-bomb
inline TDecodedLimit DecodedLimitFor(int64_t compressedBytes) {
  const int64_t bound = DecodedBound(compressedBytes);
  return {bound, bound < kMaxDecodedBytes ? kDecodedOutOfProportion : kDecodedTooLarge};
}

// Decodes raw deflate data (window bits -15) read from source, which is not
// owned and is read from its current position onwards, in blocks of 16384
// bytes. Decoding runs ahead in bulk, but every Read behaves as if each byte
// were decoded on demand: it returns fewer than count bytes only at the end of
// the deflate data, and a fault (EStreamError with zlib's text for the status,
// "buffer error" for truncated data, or whatever the source raised) surfaces
// only when a caller asks for a byte at or past the point where decoding
// failed. The bytes before that point are placed in the buffer first. A
// request after a fault tries again, which for zlib's own faults fails again.
// Decoding past limit.bytes is such a fault (EStreamError with limit.message),
// met at the first byte beyond the limit.
class TUnzlibStream : public TStream {
 public:
  // raw selects raw deflate; false expects a zlib header and checksum.
  TUnzlibStream(TStream& source, bool raw, TDecodedLimit limit = {});
  ~TUnzlibStream() override;

  int32_t Read(void* buffer, int32_t count) override;
  // Refused with EStreamError.
  int32_t Write(const void* buffer, int32_t count) override;
  // Only a move to the current position (the number of bytes delivered so
  // far) is allowed; anything else raises EStreamError.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetPosition() override { return position_; }
  // The decoded size is unknown until the end: refused with EStreamError.
  int64_t GetSize() override;
  void SetSize(int64_t size) override;

  // True once the end of the deflate data has been decoded (possibly ahead of
  // what was delivered).
  bool Ended() const { return ended_; }
  // Source bytes the inflater has used so far, counted from where it started;
  // once Ended(), the length of the deflate data.
  int64_t InputConsumed() const { return pulled_ - static_cast<int64_t>(zs_.avail_in); }

 private:
  static constexpr uInt kInputSize = 16384;
  static constexpr int32_t kOutputSize = 65536;

  // Inflates into out until n bytes are produced, the data ends or a fault
  // occurs (kept in pending_). Returns the number of bytes produced. Never
  // produces more than the limit; a byte beyond it becomes the pending fault.
  int32_t Decode(uint8_t* out, int32_t n);
  // The same without the limit.
  int32_t DecodeRaw(uint8_t* out, int32_t n);
  // At the limit: whether another byte would follow (then the fault is kept).
  void ProbePastLimit();

  TStream& source_;
  const TDecodedLimit limit_;
  z_stream zs_{};
  std::unique_ptr<uint8_t[]> input_;
  std::unique_ptr<uint8_t[]> output_;  // decoded ahead, allocated on first small read
  int32_t outputPos_ = 0;
  int32_t outputLen_ = 0;
  int64_t pulled_ = 0;
  int64_t produced_ = 0;  // decoded so far, delivered or buffered
  int64_t position_ = 0;
  bool ended_ = false;
  std::exception_ptr pending_;  // fault found right after the buffered bytes
};

// Decodes all of source (from its current position, exactly its size in
// bytes; "Stream read error" when it delivers fewer) into destination at its
// position. The last 4 bytes are a little-endian decoded length L when the
// deflate data ends at least 4 bytes before the end of the source:
//   L = 0: every decoded byte;  L > decoded: "Stream read error";
//   L <= decoded: the first L bytes.
// When fewer than 4 bytes follow the deflate data (also for a source shorter
// than 4 bytes) there is no trailer and the result is every decoded byte.
// A deflate fault after at least L > 0 good bytes yields those L bytes;
// otherwise the fault is raised. Decoding more than DecodedLimitFor(the
// source's size) raises that limit's message.
void InflateStream(TStream& source, TStream& destination);
// The same with another decoded-size bound (a plain count is reported as
// kDecodedTooLarge).
void InflateStream(TStream& source, TStream& destination, const TDecodedLimit& limit);
// The same for a source already held whole in memory (read from its start);
// copy is used as it is, not copied again.
void InflateBuffer(TMemoryStream& copy, TStream& destination, const TDecodedLimit& limit);

}  // namespace korvix
