// Error classes. Every failure the library reports is an Exception whose
// what() is the message shown to the user verbatim; stream faults use the
// EStreamError kind.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "base/messages.h"

namespace korvix {

class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // A message and a detail for diagnostics (which check fired, at which sector
  // or offset). what() never shows the detail: users and callers see only the
  // message.
  Exception(const std::string& message, std::string detail)
      : std::runtime_error(message), detail_(std::move(detail)) {}

  const std::string& Detail() const { return detail_; }

 private:
  std::string detail_;
};

class EStreamError : public Exception {
 public:
  using Exception::Exception;
};

// A document that needs a password which was not given
// ("Cannot work with protected file.").
class EProtectedFile : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace korvix
