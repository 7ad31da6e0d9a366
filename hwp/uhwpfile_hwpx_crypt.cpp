#include "hwp/uhwpfile_hwpx_crypt.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/exception.h"
#include "base/limits.h"

namespace korvix {
namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

constexpr size_t kChunk = 65536;
constexpr size_t kChecksumBytes = 1024;

}  // namespace

bool DecodeBase64(std::string_view text, std::string& out) {
  out.clear();
  uint32_t bits = 0;
  int count = 0;
  bool padding = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    const int v = Base64Value(c);
    if (v < 0 || padding) return false;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return true;
}

std::array<uint8_t, 32> DeriveHwpxKey(const std::string& password, const std::string& salt,
                                      int64_t iterations) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
  std::array<uint8_t, 32> key{};
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(digest), sizeof digest,
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha1(), static_cast<int>(key.size()),
                        key.data()) != 1)
    throw Exception(kWrongPassword, "key derivation failed");
  return key;
}

struct THwpxDecryptStream::TState {
  EVP_CIPHER_CTX* cipher = nullptr;
  z_stream zip{};
  bool zipReady = false;
  std::vector<uint8_t> cipherText = std::vector<uint8_t>(kChunk);
  std::vector<uint8_t> plain = std::vector<uint8_t>(kChunk + 32);
  int64_t storedLeft = 0;
  int64_t produced = 0;
  int64_t bound = 0;
  bool ended = false;
  bool verified = false;
  std::string checksum;
  std::vector<uint8_t> head;
  size_t headServed = 0;

  ~TState() {
    if (cipher) EVP_CIPHER_CTX_free(cipher);
    if (zipReady) inflateEnd(&zip);
  }
};

THwpxDecryptStream::THwpxDecryptStream(std::unique_ptr<TStream> source, int64_t storedSize,
                                       const std::array<uint8_t, 32>& key, const THwpxEncryption& encryption)
    : source_(std::move(source)), state_(std::make_unique<TState>()) {
  TState& s = *state_;
  if (storedSize <= 0 || storedSize % 16 != 0)
    throw Exception(kWrongPassword, "stored size is no multiple of 16");
  if (encryption.InitialisationVector.size() != 16)
    throw Exception(kWrongPassword, "initialisation vector size");
  s.storedLeft = storedSize;
  s.bound = DecodedBound(storedSize);
  s.checksum = encryption.Checksum;
  s.cipher = EVP_CIPHER_CTX_new();
  if (!s.cipher ||
      EVP_DecryptInit_ex(s.cipher, EVP_aes_256_cbc(), nullptr, key.data(),
                         reinterpret_cast<const unsigned char*>(encryption.InitialisationVector.data())) != 1)
    throw Exception(kWrongPassword, "cipher set-up failed");
  EVP_CIPHER_CTX_set_padding(s.cipher, 0);
  if (inflateInit2(&s.zip, -15) != Z_OK) throw Exception(kWrongPassword, "inflate set-up failed");
  s.zipReady = true;
}

THwpxDecryptStream::~THwpxDecryptStream() = default;

size_t THwpxDecryptStream::Produce(uint8_t* out, size_t count) {
  TState& s = *state_;
  const auto fault = [&](const char* detail) {
    if (!s.verified) throw Exception(kWrongPassword, detail);
    throw EStreamError(kDamagedStream, detail);
  };
  while (!s.ended && count > 0) {
    if (s.zip.avail_in == 0) {
      if (s.storedLeft == 0) fault("deflate data ends before its final block");
      const auto want = static_cast<int32_t>(std::min<int64_t>(s.storedLeft, kChunk));
      int32_t got = 0;
      while (got < want) {
        const int32_t n = source_->Read(s.cipherText.data() + got, want - got);
        if (n <= 0) break;
        got += n;
      }
      if (got < want) throw EStreamError(kDamagedStream, "encrypted entry shorter than declared");
      s.storedLeft -= got;
      int plainBytes = 0;
      if (EVP_DecryptUpdate(s.cipher, s.plain.data(), &plainBytes, s.cipherText.data(), got) != 1)
        fault("decryption failed");
      s.zip.next_in = s.plain.data();
      s.zip.avail_in = static_cast<uInt>(plainBytes);
      if (plainBytes == 0) continue;
    }
    s.zip.next_out = out;
    s.zip.avail_out = static_cast<uInt>(std::min<size_t>(count, 1u << 30));
    const int status = inflate(&s.zip, Z_NO_FLUSH);
    const size_t made = static_cast<size_t>(s.zip.next_out - out);
    if (status == Z_STREAM_END) {
      s.ended = true;
    } else if (status != Z_OK && !(status == Z_BUF_ERROR && s.zip.avail_in == 0)) {
      fault(s.zip.msg ? s.zip.msg : "inflate failed");
    }
    s.produced += static_cast<int64_t>(made);
    if (s.produced > s.bound)
      throw Exception(s.bound >= kMaxDecodedBytes ? kDecodedTooLarge : kDecodedOutOfProportion);
    if (made > 0) return made;
  }
  return 0;
}

void THwpxDecryptStream::Verify() {
  TState& s = *state_;
  s.head.resize(kChecksumBytes);
  size_t have = 0;
  while (have < kChecksumBytes) {
    const size_t n = Produce(s.head.data() + have, kChecksumBytes - have);
    if (n == 0) break;
    have += n;
  }
  s.head.resize(have);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(s.head.data(), s.head.size(), digest);
  if (s.checksum.size() != sizeof digest || std::memcmp(s.checksum.data(), digest, sizeof digest) != 0)
    throw Exception(kWrongPassword, "checksum differs");
  s.verified = true;
}

int32_t THwpxDecryptStream::Read(void* buffer, int32_t count) {
  TState& s = *state_;
  if (count <= 0) return 0;
  if (!s.verified) Verify();
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  const auto want = static_cast<size_t>(count);
  if (s.headServed < s.head.size()) {
    const size_t n = std::min(want, s.head.size() - s.headServed);
    std::memcpy(out, s.head.data() + s.headServed, n);
    s.headServed += n;
    done = n;
  }
  while (done < want) {
    const size_t n = Produce(out + done, want - done);
    if (n == 0) break;
    done += n;
  }
  return static_cast<int32_t>(done);
}

int32_t THwpxDecryptStream::Write(const void*, int32_t) { throw EStreamError(kUnzlibWriteError); }

int64_t THwpxDecryptStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t position = state_->produced - static_cast<int64_t>(state_->head.size() - state_->headServed);
  if (origin == TSeekOrigin::Current && offset == 0) return position;
  if (origin == TSeekOrigin::Beginning && offset == position) return position;
  throw EStreamError(kUnzlibSeekError);
}

}  // namespace korvix
