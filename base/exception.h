// Error classes. Every failure the library reports is an Exception whose
// what() is the message shown to the user verbatim; stream faults use the
// EStreamError kind.
#pragma once

#include <stdexcept>
#include <string>

namespace korvix {

class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EStreamError : public Exception {
 public:
  using Exception::Exception;
};

// Messages shared by several units.
inline constexpr const char* kStreamReadError = "Stream read error";
inline constexpr const char* kStreamWriteError = "Stream write error";

}  // namespace korvix
