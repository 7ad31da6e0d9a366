// UTF-16 <-> UTF-8 conversion. Unpaired surrogates and malformed UTF-8 become
// U+FFFD; nothing is dropped silently.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace korvix {

std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// Units a conversion run leaves to its caller, besides every surrogate:
// none; CR and LF; or what a JSON string escapes (controls, '"', '\\',
// U+2028 and U+2029).
enum class TUtf8Stops { None, LineEnds, Json };

// The room a run of count units may use at its output: it writes at most 3
// bytes per unit it converts, and stores at most a few bytes past them.
constexpr size_t Utf8RunRoom(size_t count) { return 3 * count + 8; }

// The core of every UTF-16 to UTF-8 conversion: converts units from in[0] on
// (at most count) up to the first surrogate or stop unit, writing at out
// (which needs Utf8RunRoom(count) bytes) and moving it past the bytes
// written; returns the units converted. Runs of ASCII and of 3-byte
// characters (Hangul and the rest of the BMP) take vector paths where the
// machine has them.
size_t Utf16ToUtf8Run(const char16_t* in, size_t count, char*& out, TUtf8Stops stops);

// Length of the valid UTF-8 sequence at s[i] (no overlong forms, no
// surrogates, at most U+10FFFF); 0 when the bytes there are not one.
inline size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Writes JSON's escape for one code point to out and returns its length; 0
// when the code point stands for itself.
inline size_t JsonEscape(char32_t c, char* out) {
  switch (c) {
    case '"':
      return std::memcpy(out, "\\\"", 2), 2;
    case '\\':
      return std::memcpy(out, "\\\\", 2), 2;
    case '\n':
      return std::memcpy(out, "\\n", 2), 2;
    case '\r':
      return std::memcpy(out, "\\r", 2), 2;
    case '\t':
      return std::memcpy(out, "\\t", 2), 2;
    default:
      break;
  }
  // Other controls, and the two separators JavaScript reads as line ends.
  if (c < 0x20 || c == 0x2028 || c == 0x2029) {
    std::snprintf(out, 7, "\\u%04X", static_cast<unsigned>(c));
    return 6;
  }
  return 0;
}

// The UTF-8 of a code point (U+0000..U+10FFFF, no surrogate) at out; returns
// the bytes written (1 to 4).
inline size_t PutUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace korvix
