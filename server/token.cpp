#include "server/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace korvix::server {

TToken::TDigest TToken::Digest(std::string_view text) {
  TDigest digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

bool TToken::Load(const std::string& file, std::string& error) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), std::fclose);
  if (!in) {
    error = file + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  for (int c; (c = std::fgetc(in.get())) != EOF && c != '\n';) {
    line.push_back(static_cast<char>(c));
    if (line.size() > 4096) {
      error = file + ": the token is longer than 4096 bytes";
      return false;
    }
  }
  if (std::ferror(in.get())) {
    error = file + ": " + std::strerror(errno);
    return false;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    error = file + ": the first line holds no token";
    return false;
  }
  const TDigest digest = Digest(line);
  OPENSSL_cleanse(line.data(), line.size());
  std::lock_guard lock(mutex_);
  digest_ = digest;
  return true;
}

bool TToken::Enabled() const {
  std::lock_guard lock(mutex_);
  return digest_.has_value();
}

bool TToken::Accepts(const char* authorization) const {
  std::optional<TDigest> expected;
  {
    std::lock_guard lock(mutex_);
    expected = digest_;
  }
  if (!expected) return true;
  if (authorization == nullptr) return false;
  std::string_view value(authorization);
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  // Digests of equal length, compared without an early exit.
  const TDigest given = Digest(value);
  return CRYPTO_memcmp(given.data(), expected->data(), given.size()) == 0;
}

}  // namespace korvix::server
