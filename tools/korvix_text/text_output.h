// The text output of korvix-text: UTF-16 from the readers to UTF-8 as it
// comes, and JSON strings for texts, paths and messages. Header-only, shared
// by the program and its tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf.h"
#include "hwp/uhwpfile_sink.h"

namespace korvix::tools {

// Bytes the converter gathers before handing them on.
inline constexpr size_t kChunk = 64 * 1024;

// Where the converted bytes go.
class TByteOut {
 public:
  virtual ~TByteOut() = default;
  virtual void Write(const char* data, size_t size) = 0;
};

// ---------------------------------------------------------------------------
// UTF-16 to UTF-8 as the text comes.

// Converts the reader's UTF-16 to UTF-8 in pieces of about kChunk bytes and
// hands each piece to out. A surrogate pair split between two Append calls is
// joined; an unpaired surrogate becomes U+FFFD (as the library's conversion
// does). Unless raw, CR and CR LF become "\n" (also when the LF comes in the
// next Append) and Finish adds "\n" to a non-empty text. With json the text is
// escaped for the inside of a JSON string.
class TUtf8Sink : public TTextSink {
 public:
  TUtf8Sink(TByteOut& out, bool raw, bool json)
      : out_(out),
        raw_(raw),
        json_(json),
        stops_(json  ? TUtf8Stops::Json
               : raw ? TUtf8Stops::None
                     : TUtf8Stops::LineEnds),
        buffer_(kChunk + kBlockBytes) {}
  using TTextSink::Append;

  void Append(const char16_t* units, size_t count) override {
    if (count > 0) any_ = true;
    while (count > 0) {
      // A block of units always fits behind what the buffer holds.
      const size_t block = std::min(count, kBlock);
      char* p = buffer_.data() + used_;
      size_t i = 0;
      while (i < block) {
        // Runs of characters that stand for themselves go through the
        // library's converter; a pending surrogate or CR, and the units it
        // stops at, take the state handling here.
        if (high_ == 0 && !afterCr_) {
          i += Utf16ToUtf8Run(units + i, block - i, p, stops_);
          if (i == block) break;
        }
        p = Unit(units[i], p);
        ++i;
      }
      used_ = static_cast<size_t>(p - buffer_.data());
      units += block;
      count -= block;
      if (used_ >= kChunk) Flush();
    }
  }

  void Finish() {
    char* p = buffer_.data() + used_;
    if (high_ != 0) p = Code(0xFFFD, p);
    high_ = 0;
    if (!raw_ && any_) p = Code('\n', p);
    used_ = static_cast<size_t>(p - buffer_.data());
    Flush();
  }
  // After a failure: what was delivered, ended by one line end unless raw.
  void FinishCut() {
    char* p = buffer_.data() + used_;
    if (high_ != 0) p = Code(0xFFFD, p);
    high_ = 0;
    const bool lineEnd = used_ > 0 ? buffer_[used_ - 1] == '\n' : flushedLineEnd_;
    if (!raw_ && any_ && (p != buffer_.data() + used_ || !lineEnd)) p = Code('\n', p);
    used_ = static_cast<size_t>(p - buffer_.data());
    Flush();
  }

  // The largest piece handed on.
  static constexpr size_t kMaxPiece = kChunk + 6 * 4096 + 16;

 private:
  static constexpr size_t kBlock = 4096;
  // A unit writes at most 9 bytes (U+FFFD for a pending surrogate and a
  // 6-byte escape), a block at most 6 per unit plus that first extra; a run
  // of the converter may store a few bytes past what it writes.
  static constexpr size_t kBlockBytes = 6 * kBlock + 16;
  static_assert(kMaxPiece == kChunk + kBlockBytes);
  static_assert(Utf8RunRoom(kBlock) <= kBlockBytes);

  // One unit with its state: surrogate pairs, line ends.
  char* Unit(char16_t u, char* p) {
    const bool afterCr = afterCr_;
    afterCr_ = false;
    if (high_ != 0) {
      const char16_t high = std::exchange(high_, 0);
      if (u >= 0xDC00 && u <= 0xDFFF)
        return Code(0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (u - 0xDC00), p);
      p = Code(0xFFFD, p);
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      high_ = u;
      return p;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return Code(0xFFFD, p);
    if (raw_ || (u != '\r' && u != '\n')) return Code(u, p);
    if (u == '\r') {
      afterCr_ = true;
      return Code('\n', p);
    }
    return afterCr ? p : Code('\n', p);  // the LF of CR LF
  }

  char* Code(char32_t c, char* p) {
    if (json_ && (c < 0x20 || c == '"' || c == '\\' || c == 0x2028 || c == 0x2029))
      return p + JsonEscape(c, p);
    return p + PutUtf8(c, p);
  }

  void Flush() {
    if (used_ == 0) return;
    flushedLineEnd_ = buffer_[used_ - 1] == '\n';
    out_.Write(buffer_.data(), used_);
    used_ = 0;
  }

  TByteOut& out_;
  const bool raw_;
  const bool json_;
  const TUtf8Stops stops_;
  std::vector<char> buffer_;
  size_t used_ = 0;
  char16_t high_ = 0;
  bool afterCr_ = false;
  bool any_ = false;
  bool flushedLineEnd_ = false;  // the last piece handed on ended in "\n"
};

// ---------------------------------------------------------------------------
// JSON strings for paths and messages.

// A JSON string for arbitrary bytes. Valid UTF-8 is written as itself (with
// JSON's escapes); every byte that is not part of a valid UTF-8 sequence is
// written as "\u0000" followed by its two upper-case hex digits. A file name
// never contains NUL, so U+0000 marks exactly those bytes and the original
// bytes can always be restored; a valid UTF-8 name reads as itself.
inline std::string JsonString(std::string_view bytes) {
  std::string out = "\"";
  out.reserve(bytes.size() + 2);
  char escape[8];
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = Utf8SequenceLength(bytes, i);
    if (n == 0) {
      std::snprintf(escape, sizeof escape, "%02X", static_cast<unsigned char>(bytes[i]));
      out += "\\u0000";
      out += escape;
      ++i;
      continue;
    }
    size_t e = 0;
    if (n == 1) {
      e = JsonEscape(static_cast<unsigned char>(bytes[i]), escape);
    } else if (n == 3) {
      e = JsonEscape(((bytes[i] & 0x0F) << 12) | ((bytes[i + 1] & 0x3F) << 6) | (bytes[i + 2] & 0x3F),
                     escape);
    }
    if (e > 0) {
      out.append(escape, e);
    } else {
      out.append(bytes.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------------------
// Outputs inside JSON Lines records.

// A JSON document as the value of a record: everything but its final "\n".
class TWithoutFinalNewline final : public TByteOut {
 public:
  explicit TWithoutFinalNewline(TByteOut& out) : out_(out) {}
  void Write(const char* data, size_t size) override {
    if (size == 0) return;
    if (pending_) out_.Write("\n", 1);
    pending_ = data[size - 1] == '\n';
    if (pending_) --size;
    if (size > 0) out_.Write(data, size);
  }

 private:
  TByteOut& out_;
  bool pending_ = false;
};

// UTF-8 written as the inside of a JSON string as it comes (a sequence split
// between two writes is joined), with JSON's escapes; a byte that is not part
// of a valid sequence becomes U+FFFD. Finish() ends it.
class TJsonStringOut final : public TByteOut {
 public:
  explicit TJsonStringOut(TByteOut& out) : out_(out) {}
  void Write(const char* data, size_t size) override {
    while (size > 0) {
      const size_t take = std::min(size, kChunk);
      work_.assign(held_);
      work_.append(data, take);
      held_.clear();
      data += take;
      size -= take;
      Convert(false);
    }
  }
  void Finish() {
    work_.assign(held_);
    held_.clear();
    Convert(true);
  }

 private:
  // The lead byte's sequence length, 0 for a byte that leads none.
  static size_t LeadLength(unsigned char c) {
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 0;
  }
  void Convert(bool last) {
    out8_.clear();
    const std::string_view s(work_);
    char escape[8];
    for (size_t i = 0; i < s.size();) {
      const size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        // A sequence the next write may complete waits for it.
        const size_t want = LeadLength(static_cast<unsigned char>(s[i]));
        bool prefix = !last && want > 1 && i + want > s.size();
        for (size_t k = i + 1; prefix && k < s.size(); ++k) prefix = (s[k] & 0xC0) == 0x80;
        if (prefix) {
          held_.assign(s.substr(i));
          break;
        }
        out8_ += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
      size_t e = 0;
      if (n == 1) {
        e = JsonEscape(static_cast<unsigned char>(s[i]), escape);
      } else if (n == 3) {
        e = JsonEscape(((s[i] & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F), escape);
      }
      if (e > 0) {
        out8_.append(escape, e);
      } else {
        out8_.append(s.substr(i, n));
      }
      i += n;
    }
    if (!out8_.empty()) out_.Write(out8_.data(), out8_.size());
  }

  TByteOut& out_;
  std::string work_, held_, out8_;
};

}  // namespace korvix::tools
