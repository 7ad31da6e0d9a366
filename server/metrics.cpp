#include "server/metrics.h"

#include <cstdio>

namespace korvix::server {

namespace {

// A label value: backslash, quote and line end escaped.
std::string Label(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

void TMetrics::Request(const std::string& endpoint, unsigned status, uint64_t bytesIn, double seconds) {
  std::lock_guard lock(mutex_);
  ++requests_[{endpoint, status}];
  bytesIn_ += bytesIn;
  for (size_t i = 0; i < kBuckets.size(); ++i)
    if (seconds <= kBuckets[i]) ++buckets_[i];
  ++durationCount_;
  durationSum_ += seconds;
}

void TMetrics::Document(const std::string& format) {
  std::lock_guard lock(mutex_);
  ++documents_[format];
}

void TMetrics::Error(const std::string& message) {
  std::lock_guard lock(mutex_);
  if (errors_.size() >= kMaxMessages && errors_.find(message) == errors_.end()) {
    ++errors_["other"];
    return;
  }
  ++errors_[message];
}

std::string TMetrics::Render(int64_t inFlight, int64_t queueDepth, int64_t connections) const {
  std::lock_guard lock(mutex_);
  std::string out;
  out +=
      "# HELP korvix_requests_total HTTP requests answered, by endpoint and status.\n"
      "# TYPE korvix_requests_total counter\n";
  for (const auto& [key, count] : requests_) {
    out += "korvix_requests_total{endpoint=\"" + Label(key.first) + "\",status=\"" +
           std::to_string(key.second) + "\"} " + std::to_string(count) + "\n";
  }
  out +=
      "# HELP korvix_request_bytes_total Request body bytes received.\n"
      "# TYPE korvix_request_bytes_total counter\n"
      "korvix_request_bytes_total " +
      std::to_string(bytesIn_) + "\n";
  out +=
      "# HELP korvix_documents_total Documents read, by format.\n"
      "# TYPE korvix_documents_total counter\n";
  for (const auto& [format, count] : documents_)
    out += "korvix_documents_total{format=\"" + Label(format) + "\"} " + std::to_string(count) + "\n";
  out +=
      "# HELP korvix_errors_total Documents that could not be read, by message.\n"
      "# TYPE korvix_errors_total counter\n";
  for (const auto& [message, count] : errors_)
    out += "korvix_errors_total{message=\"" + Label(message) + "\"} " + std::to_string(count) + "\n";
  out +=
      "# HELP korvix_request_duration_seconds Time from the request line to the end of the answer.\n"
      "# TYPE korvix_request_duration_seconds histogram\n";
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    out += "korvix_request_duration_seconds_bucket{le=\"" + Number(kBuckets[i]) + "\"} " +
           std::to_string(buckets_[i]) + "\n";
  }
  out += "korvix_request_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(durationCount_) + "\n";
  out += "korvix_request_duration_seconds_sum " + Number(durationSum_) + "\n";
  out += "korvix_request_duration_seconds_count " + std::to_string(durationCount_) + "\n";
  out +=
      "# HELP korvix_requests_in_flight Document requests received and not yet answered.\n"
      "# TYPE korvix_requests_in_flight gauge\n"
      "korvix_requests_in_flight " +
      std::to_string(inFlight) + "\n";
  out +=
      "# HELP korvix_queue_depth Documents waiting for an extraction worker.\n"
      "# TYPE korvix_queue_depth gauge\n"
      "korvix_queue_depth " +
      std::to_string(queueDepth) + "\n";
  out +=
      "# HELP korvix_connections Open client connections.\n"
      "# TYPE korvix_connections gauge\n"
      "korvix_connections " +
      std::to_string(connections) + "\n";
  return out;
}

}  // namespace korvix::server
