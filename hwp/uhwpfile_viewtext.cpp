#include "hwp/uhwpfile_viewtext.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "base/exception.h"
#include "base/lereader.h"
#include "base/limits.h"
#include "hwp/uhwpfile_inflate.h"
#include "hwp/uhwpfile_records.h"

namespace korvix {

namespace {

// Empties records but keeps its memory for the next section.
void Empty(TMemoryStream& records) {
  records.SetSize(0);
  records.SetPosition(0);
}

constexpr size_t kAesBlock = 16;
// Bytes handed to OpenSSL per call, a whole number of blocks that fits an int.
constexpr size_t kDecryptChunk = size_t{1} << 20;

using TAesKey = std::array<uint8_t, 16>;

// The C runtime's classic rand(): a 32-bit linear congruential generator
// whose values are bits 16 to 30 of the state.
class TClassicRand {
 public:
  explicit TClassicRand(uint32_t seed) : state_(seed) {}
  uint32_t Next() {
    state_ = state_ * 214013u + 2531011u;
    return (state_ >> 16) & 0x7FFF;
  }

 private:
  uint32_t state_;
};

// The payload's first 4 bytes seed a generator whose output, as runs of
// repeated bytes, masks the payload; 16 bytes of the unmasked payload at an
// offset chosen by the seed are the key.
TAesKey KeyFromPayload(const uint8_t* payload) {
  const uint32_t seed = LoadU32LE(payload);
  std::array<uint8_t, kViewTextKeySize> mask{};
  TClassicRand rand(seed);
  size_t filled = 0;
  while (filled < mask.size()) {
    const auto value = static_cast<uint8_t>(rand.Next() & 0xFF);
    size_t run = (rand.Next() & 0x0F) + 1;
    for (; run > 0 && filled < mask.size(); --run) mask[filled++] = value;
  }
  const size_t offset = 4 + (seed & 0x0F);
  TAesKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = payload[offset + i] ^ mask[offset + i];
  return key;
}

struct TCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// AES-128-ECB without padding, in place; size is a whole number of blocks.
bool DecryptInPlace(uint8_t* data, size_t size, const TAesKey& key) {
  std::unique_ptr<EVP_CIPHER_CTX, TCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) return false;
  for (size_t done = 0; done < size;) {
    const auto piece = static_cast<int>(std::min(size - done, kDecryptChunk));
    int produced = 0;
    if (EVP_DecryptUpdate(ctx.get(), data + done, &produced, data + done, piece) != 1 || produced != piece) {
      return false;
    }
    done += static_cast<size_t>(piece);
  }
  std::array<uint8_t, kAesBlock> tail{};
  int produced = 0;
  return EVP_DecryptFinal_ex(ctx.get(), tail.data(), &produced) == 1 && produced == 0;
}

// Decodes raw deflate from plain's position to the end of its final block;
// whatever follows (a length trailer, the cipher's padding) is ignored. Reads
// go on until one delivers nothing, so that a fault found right after a short
// read still surfaces.
bool InflateToEnd(TMemoryStream& plain, TMemoryStream& records, const TDecodedLimit& limit) {
  std::vector<uint8_t> chunk(static_cast<size_t>(TStream::kCopyChunk));
  std::optional<TUnzlibStream> inflater;
  for (;;) {
    int32_t got = 0;
    try {
      if (!inflater) inflater.emplace(plain, true);
      got = inflater->Read(chunk.data(), TStream::kCopyChunk);
    } catch (const EStreamError&) {
      Empty(records);
      return false;
    }
    if (got <= 0) break;
    if (records.GetSize() + got > limit.bytes) {
      Empty(records);
      throw EStreamError(limit.message);
    }
    records.WriteBuffer(chunk.data(), got);
  }
  return true;
}

// data holds the whole stream and may be changed: the cipher text is
// decrypted where it lies.
bool DecodeOwnedBytes(TMemoryStream& data, bool compressed, TMemoryStream& records,
                      const TDecodedLimit& limit) {
  Empty(records);
  TByteReader reader(data.Bytes());
  TRecord keyRecord;
  if (!NextRecord(reader, keyRecord) || keyRecord.tag != kViewTextKeyTag ||
      keyRecord.payload.Size() != kViewTextKeySize) {
    return false;
  }
  const TAesKey key = KeyFromPayload(keyRecord.payload.Current());

  const size_t bodyStart = reader.Position();
  const size_t bodySize = reader.Remaining();
  if (bodySize == 0 || bodySize % kAesBlock != 0) return false;
  if (!compressed && static_cast<int64_t>(bodySize) > limit.bytes) throw EStreamError(limit.message);
  if (!DecryptInPlace(data.Memory() + bodyStart, bodySize, key)) return false;

  if (!compressed) {
    records.WriteBuffer(data.Memory() + bodyStart, static_cast<int64_t>(bodySize));
  } else {
    data.SetPosition(static_cast<int64_t>(bodyStart));
    if (!InflateToEnd(data, records, limit)) return false;
  }
  records.SetPosition(0);
  return true;
}

}  // namespace

bool DecodeViewTextSection(TStream& source, bool compressed, TMemoryStream& records, TDecodedLimit limit) {
  // The whole stream is held while it is decrypted. Past the decoded cap plus
  // room for the key record, deflate's framing and the cipher's padding, it
  // could only decode to more than the cap.
  constexpr int64_t kMaxRawBytes = kMaxDecodedBytes + kMaxDecodedBytes / 8;
  TMemoryStream data;
  int64_t have = 0;
  for (;;) {
    if (have > kMaxRawBytes) throw EStreamError(kDecodedTooLarge);
    data.SetSize(have + TStream::kCopyChunk);
    const int32_t got = source.Read(data.Memory() + have, TStream::kCopyChunk);
    if (got > 0) have += got;
    if (got < TStream::kCopyChunk) break;
  }
  data.SetSize(have);
  return DecodeOwnedBytes(data, compressed, records, limit);
}

bool DecodeViewTextSection(std::span<const uint8_t> raw, bool compressed, TMemoryStream& records,
                           TDecodedLimit limit) {
  TMemoryStream data(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  return DecodeOwnedBytes(data, compressed, records, limit);
}

}  // namespace korvix
