#include "hwp/uhwpfile_inflate.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/exception.h"
#include "base/lereader.h"
#include "base/limits.h"

namespace korvix {

// ---- TUnzlibStream ----

TUnzlibStream::TUnzlibStream(TStream& source, bool raw, TDecodedLimit limit)
    : source_(source), limit_(limit), input_(std::make_unique_for_overwrite<uint8_t[]>(kInputSize)) {
  const int ret = inflateInit2(&zs_, raw ? -MAX_WBITS : MAX_WBITS);
  if (ret != Z_OK) throw EStreamError(zError(ret));
}

TUnzlibStream::~TUnzlibStream() { inflateEnd(&zs_); }

int32_t TUnzlibStream::Decode(uint8_t* out, int32_t n) {
  const int64_t room = limit_.bytes - produced_;
  if (room <= 0) {
    ProbePastLimit();
    return 0;
  }
  const auto want = static_cast<int32_t>(std::min<int64_t>(n, room));
  const int32_t got = DecodeRaw(out, want);
  produced_ += got;
  if (got == want && want < n && !ended_ && !pending_) ProbePastLimit();
  return got;
}

void TUnzlibStream::ProbePastLimit() {
  if (ended_ || pending_) return;
  uint8_t probe = 0;
  if (DecodeRaw(&probe, 1) > 0) pending_ = std::make_exception_ptr(EStreamError(limit_.message));
}

int32_t TUnzlibStream::DecodeRaw(uint8_t* out, int32_t n) {
  zs_.next_out = out;
  zs_.avail_out = static_cast<uInt>(n);
  while (zs_.avail_out > 0) {
    if (zs_.avail_in == 0) {
      int32_t got = 0;
      try {
        got = source_.Read(input_.get(), static_cast<int32_t>(kInputSize));
      } catch (...) {
        // Raised later, when a caller reaches this point of the data.
        pending_ = std::current_exception();
        break;
      }
      got = std::clamp<int32_t>(got, 0, static_cast<int32_t>(kInputSize));
      zs_.next_in = input_.get();
      zs_.avail_in = static_cast<uInt>(got);
      pulled_ += got;
    }
    const int ret = inflate(&zs_, Z_NO_FLUSH);
    if (ret == Z_STREAM_END) {
      ended_ = true;
      break;
    }
    if (ret != Z_OK) {
      // Z_BUF_ERROR here means no progress was possible: the source ran dry
      // before the final block.
      pending_ = std::make_exception_ptr(EStreamError(zError(ret)));
      break;
    }
  }
  return n - static_cast<int32_t>(zs_.avail_out);
}

int32_t TUnzlibStream::Read(void* buffer, int32_t count) {
  if (count <= 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t done = 0;
  while (done < count) {
    if (outputPos_ < outputLen_) {
      const int32_t n = std::min(count - done, outputLen_ - outputPos_);
      std::memcpy(out + done, output_.get() + outputPos_, static_cast<size_t>(n));
      outputPos_ += n;
      done += n;
      position_ += n;
      continue;
    }
    if (pending_) {
      // The next byte is the one decoding failed at. Raise once; a later
      // request decodes again (zlib stays failed, a source may recover).
      std::exception_ptr fault = std::move(pending_);
      pending_ = nullptr;
      std::rethrow_exception(fault);
    }
    if (ended_) break;
    const int32_t want = count - done;
    if (want >= kOutputSize) {
      // Large requests are decoded straight into the caller's buffer.
      const int32_t got = Decode(out + done, want);
      done += got;
      position_ += got;
    } else {
      if (!output_) output_ = std::make_unique_for_overwrite<uint8_t[]>(kOutputSize);
      outputPos_ = 0;
      outputLen_ = Decode(output_.get(), kOutputSize);
    }
  }
  return done;
}

int32_t TUnzlibStream::Write(const void*, int32_t) { throw EStreamError(kUnzlibWriteError); }

int64_t TUnzlibStream::Seek(int64_t offset, TSeekOrigin origin) {
  if ((origin == TSeekOrigin::Beginning && offset == position_) ||
      (origin == TSeekOrigin::Current && offset == 0))
    return position_;
  throw EStreamError(kUnzlibSeekError);
}

int64_t TUnzlibStream::GetSize() { throw EStreamError(kUnzlibSeekError); }

void TUnzlibStream::SetSize(int64_t) { throw EStreamError(kUnzlibWriteError); }

// ---- InflateStream ----

namespace {

constexpr int64_t kTrailerSize = 4;

// Reads up to want decoded bytes without letting the total pass maxDecoded:
// at the bound it asks for one byte more, and tooLarge tells when one came.
struct TBoundedRead {
  int32_t got = 0;
  bool ended = false;
  bool tooLarge = false;
};

TBoundedRead ReadBounded(TUnzlibStream& unzip, uint8_t* buffer, int64_t want, int64_t& total,
                         int64_t maxDecoded) {
  const int64_t room = maxDecoded - total;
  const bool probe = room <= 0;
  const int32_t piece = probe ? 1 : static_cast<int32_t>(std::min(want, room));
  TBoundedRead r;
  r.got = unzip.Read(buffer, piece);
  r.ended = r.got < piece;
  r.tooLarge = probe && r.got > 0;
  total += r.got;
  return r;
}

}  // namespace

void InflateStream(TStream& source, TStream& destination) {
  const int64_t from = source.GetPosition();
  InflateStream(source, destination, DecodedLimitFor(std::max<int64_t>(0, source.GetSize() - from)));
}

void InflateStream(TStream& source, TStream& destination, const TDecodedLimit& limit) {
  // The trailer sits at the end, so the whole stream is held in memory first.
  TMemoryStream copy;
  const int64_t sourceSize = source.GetSize();
  if (sourceSize > 0) copy.CopyFrom(source, sourceSize);
  InflateBuffer(copy, destination, limit);
}

void InflateBuffer(TMemoryStream& copy, TStream& destination, const TDecodedLimit& limit) {
  const int64_t maxDecodedBytes = limit.bytes;
  const int64_t n = copy.GetSize();
  const bool roomForTrailer = n >= kTrailerSize;
  const uint32_t trailer = roomForTrailer ? LoadU32LE(copy.Memory() + n - kTrailerSize) : 0;

  TUnzlibStream unzip(copy, true);
  copy.SetPosition(0);
  // A trailer is real only when the deflate data leaves 4 bytes for it.
  auto trailerIsReal = [&] { return n - unzip.InputConsumed() >= kTrailerSize; };

  int64_t total = 0;

  if (trailer == 0) {
    // Everything up to the end of the deflate data; a fault is raised. The
    // chunk follows the stream's size, so that small streams take small ones.
    const int64_t chunk = std::clamp<int64_t>(16 * n, 4096, TStream::kCopyChunk);
    const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(chunk));
    for (;;) {
      const TBoundedRead r = ReadBounded(unzip, buffer.get(), chunk, total, maxDecodedBytes);
      if (r.tooLarge) throw EStreamError(limit.message);
      destination.WriteBuffer(buffer.get(), r.got);
      if (r.ended) return;
    }
  }

  // The first L bytes, in chunks of at most kCopyChunk. A fault before the
  // L-th byte is raised; the chunks already written stay written.
  const int64_t length = trailer;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(length, TStream::kCopyChunk)));
  while (total < length) {
    const int64_t want = std::min<int64_t>(length - total, TStream::kCopyChunk);
    const TBoundedRead r = ReadBounded(unzip, buffer.data(), want, total, maxDecodedBytes);
    if (r.tooLarge) throw EStreamError(limit.message);
    if (r.ended && trailerIsReal()) throw EStreamError(kStreamReadError);  // L exceeds the data
    destination.WriteBuffer(buffer.data(), r.got);
    if (r.ended) return;  // no trailer: the deflate data ran into the last 4 bytes
  }

  // L bytes are out. In a well-formed stream the final block ends here; if
  // the data goes on, decode to its end to learn whether the last 4 bytes
  // were a trailer (keep the first L bytes) or deflate data (keep everything).
  // A fault past the L-th byte leaves the first L bytes standing.
  // Most streams end right at the L-th byte: a small read tells.
  uint8_t probe[4096];
  TBoundedRead first;
  try {
    first = ReadBounded(unzip, probe, sizeof probe, total, maxDecodedBytes);
  } catch (const EStreamError&) {
    return;
  }
  if (first.tooLarge) throw EStreamError(limit.message);
  if (first.got == 0) return;
  // Room for everything the limit still allows, taken once (address space
  // only): growing step by step would copy the side buffer and briefly hold
  // it twice.
  const size_t capacity = static_cast<size_t>(std::max<int64_t>(0, maxDecodedBytes - total)) +
                          static_cast<size_t>(first.got) + TStream::kCopyChunk + 1;
  auto tail = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  std::memcpy(tail.get(), probe, static_cast<size_t>(first.got));
  size_t size = static_cast<size_t>(first.got);
  for (bool ended = first.ended; !ended;) {
    TBoundedRead r;
    try {
      r = ReadBounded(unzip, tail.get() + size, TStream::kCopyChunk, total, maxDecodedBytes);
    } catch (const EStreamError&) {
      return;
    }
    if (r.tooLarge) throw EStreamError(limit.message);
    size += static_cast<size_t>(r.got);
    ended = r.ended;
  }
  if (!trailerIsReal()) destination.WriteBuffer(tail.get(), static_cast<int64_t>(size));
}

}  // namespace korvix
