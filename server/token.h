// The bearer token of --token-file: read from the file's first line, kept
// only as its SHA-256 digest, compared in constant time. Reloaded on SIGHUP;
// a file that cannot be read then leaves the token in force.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvix::server {

class TToken {
 public:
  // No file: every request is let in.
  TToken() = default;
  // Reads the file; false (error set) when it cannot be read or its first
  // line is empty. The token in force changes only on success.
  bool Load(const std::string& file, std::string& error);
  bool Enabled() const;
  // An Authorization header value ("Bearer TOKEN"); nullptr when absent. The
  // time taken does not depend on how much of the token matches, nor on its
  // length.
  bool Accepts(const char* authorization) const;

 private:
  using TDigest = std::array<unsigned char, 32>;
  static TDigest Digest(std::string_view text);

  mutable std::mutex mutex_;
  std::optional<TDigest> digest_;
};

}  // namespace korvix::server
