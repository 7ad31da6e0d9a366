// The server's Prometheus metrics: counters and a duration histogram kept
// under one lock (a request touches it a few times), written in the
// Prometheus text format.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace korvix::server {

class TMetrics {
 public:
  // A request ended: its route ("other" for unknown paths), status (0 when
  // it ended without an answer), body bytes received and seconds taken.
  void Request(const std::string& endpoint, unsigned status, uint64_t bytesIn, double seconds);
  // A document was read as format ("none" when no reader took it).
  void Document(const std::string& format);
  // A document could not be read, with the library's message.
  void Error(const std::string& message);

  // The text format; gauges come from the caller (they live elsewhere).
  std::string Render(int64_t inFlight, int64_t queueDepth, int64_t connections) const;

 private:
  static constexpr std::array<double, 14> kBuckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                      0.5,   1,     2.5,  5,     10,   30,  60};
  // Distinct error messages kept as labels; later ones count as "other".
  static constexpr size_t kMaxMessages = 64;

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, unsigned>, uint64_t> requests_;
  uint64_t bytesIn_ = 0;
  std::map<std::string, uint64_t> documents_;
  std::map<std::string, uint64_t> errors_;
  std::array<uint64_t, kBuckets.size()> buckets_{};
  uint64_t durationCount_ = 0;
  double durationSum_ = 0;
};

}  // namespace korvix::server
