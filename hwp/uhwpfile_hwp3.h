// THWPFile3: recognises an HWP 3.0 document and extracts its text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/stream.h"

namespace korvix {

class THWP3BodyReader;

// Raised when a fixed-size block of a document is cut short.
inline constexpr const char* kReadError = "Read Error";

class THWPFile3 {
 public:
  THWPFile3() = default;
  THWPFile3(const THWPFile3&) = delete;
  THWPFile3& operator=(const THWPFile3&) = delete;
  ~THWPFile3() = default;

  // False when fileName names no existing regular file or the file lacks the
  // HWP 3.0 signature; true when Text() holds the document's text. Read faults
  // are raised ("Read Error", the decompression errors, the resource bounds).
  bool LoadFromFile(const std::string& fileName);
  // The same from the start of an open stream (position 0 need not be the
  // stream's start: reading begins at its current position).
  bool LoadFromStream(TStream& stream);

  // Paragraphs separated by a single CR; empty until a load succeeds.
  const std::u16string& Text() const { return text_; }
  // Hands the text over, leaving Text() empty.
  std::u16string TakeText() { return std::move(text_); }

 private:
  void Reset();
  bool IsCompressed() const { return DocInfo[124] != 0; }
  void ReadParagraphList(THWP3BodyReader& reader, int depth);
  void ReadParagraphText(THWP3BodyReader& reader, uint16_t charCount, int depth);
  std::u16string BuildText();
  void PutCode(uint16_t code) {
    if (pendingCount_ == kPendingCodes) FlushCodes();
    pending_[pendingCount_++] = code;
  }
  void FlushCodes();
  int64_t CodeCount() const { return static_cast<int64_t>(CodeStream.Length() / 2) + pendingCount_; }

  static constexpr size_t kPendingCodes = 16384;

  uint8_t Signature[30] = {};
  uint8_t DocInfo[128] = {};
  uint8_t DocSummary[1008] = {};
  TMemoryStream CodeStream;
  uint8_t ParaHeader[43] = {};
  std::u16string text_;
  // Codes on their way to CodeStream, written in blocks.
  uint16_t pending_[kPendingCodes] = {};
  size_t pendingCount_ = 0;
};

}  // namespace korvix
