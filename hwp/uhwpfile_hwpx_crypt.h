// Encrypted parts of a password-protected HWPX package: the key derivation
// and the stream that decrypts and inflates one part as it is read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/stream.h"

namespace korvix {

// What META-INF/manifest.xml says about one encrypted entry (base64 decoded).
struct THwpxEncryption {
  std::string Checksum;  // SHA-256 of the first 1,024 plain bytes
  std::string InitialisationVector;
  std::string Salt;
  int64_t IterationCount = 0;
};

// Largest PBKDF2 iteration count one entry may ask for, and all entries of
// one load together; more is a damaged part rather than minutes of work.
inline constexpr int64_t kMaxKeyIterations = int64_t{1} << 20;
inline constexpr int64_t kMaxLoadKeyIterations = int64_t{1} << 23;

// Standard base64 (padding optional, whitespace skipped); false on any other
// character.
bool DecodeBase64(std::string_view text, std::string& out);

// PBKDF2-HMAC-SHA1(SHA-256(password), salt, iterations, 32 bytes).
std::array<uint8_t, 32> DeriveHwpxKey(const std::string& password, const std::string& salt,
                                      int64_t iterations);

// The plain bytes of one encrypted entry: AES-256-CBC over the entry's bytes
// (source, storedSize of them), then raw inflate to the end of the deflate
// data. The first 1,024 plain bytes (or all, when fewer) are checked against
// the checksum before any is delivered: a mismatch, an inflate fault before
// that check or a stored size that is no multiple of 16 raise "Wrong
// password"; an inflate fault after it raises EStreamError kDamagedStream.
// Plain bytes are counted against DecodedBound(storedSize).
class THwpxDecryptStream : public TStream {
 public:
  THwpxDecryptStream(std::unique_ptr<TStream> source, int64_t storedSize, const std::array<uint8_t, 32>& key,
                     const THwpxEncryption& encryption);
  ~THwpxDecryptStream() override;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

 private:
  struct TState;
  // Inflates into out (up to count bytes); returns the bytes made, 0 at the end.
  size_t Produce(uint8_t* out, size_t count);
  void Verify();

  std::unique_ptr<TStream> source_;
  std::unique_ptr<TState> state_;
};

}  // namespace korvix
