// THWPFile3: recognises an HWP 3.0 document and extracts its text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/messages.h"
#include "base/stream.h"

namespace korvix {

class THWP3BodyReader;
class TTextSink;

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
  // The same for an open stream, read from its current position.
  bool LoadFromStream(TStream& stream);
  // The same, handing the text to sink as it is read (in pieces of bounded
  // size) instead of gathering it in Text(). When an error is raised, sink
  // has received the text read before it.
  bool LoadFromStream(TStream& stream, TTextSink& sink);

  // The 30-byte signature a document begins with; size is how many bytes of
  // it were read.
  static bool HasSignature(const uint8_t* bytes, size_t size);

  // Paragraphs separated by a single CR; empty until a load succeeds.
  const std::u16string& Text() const { return text_; }
  // Hands the text over, leaving Text() empty.
  std::u16string TakeText() { return std::move(text_); }

 private:
  void Reset();
  bool IsCompressed() const { return DocInfo[124] != 0; }
  void ReadParagraphList(THWP3BodyReader& reader, int depth);
  void ReadParagraphText(THWP3BodyReader& reader, uint16_t charCount, int depth);
  void PutCode(uint16_t code);
  // Checks the text bound and hands a full buffer on to the sink.
  void CheckTextSize();
  void Flush();

  uint8_t Signature[30] = {};
  uint8_t DocInfo[128] = {};
  uint8_t DocSummary[1008] = {};
  // The collected text in document order, each code already converted to its
  // character as it is read (one UTF-16 unit per code, two for a character
  // beyond the Basic Multilingual Plane): the text not yet handed to the sink.
  std::u16string CodeStream;
  // Where codes are collected: CodeStream, or the string of a gathering sink
  // itself, which then needs no flushing (sink_ is null).
  std::u16string* codes_ = &CodeStream;
  TTextSink* sink_ = nullptr;
  uint64_t flushed_ = 0;  // units handed to the sink so far
  size_t base_ = 0;       // units in *codes_ before this load
  uint8_t ParaHeader[43] = {};
  std::u16string text_;
};

}  // namespace korvix
