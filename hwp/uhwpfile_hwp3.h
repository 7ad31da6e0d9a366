// THWPFile3: recognises an HWP 3.0 document and reports what it holds: its
// text, and the same text as structure events (metadata, paragraphs, tables,
// boxes, notes, headers and footers, pictures, equations), from one walk.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/messages.h"
#include "base/stream.h"
#include "hwp/uhwpfile_events.h"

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
  // The same, handing the text to sink as it is read (the text output of the
  // structure events) instead of gathering it in Text(). When an error is
  // raised, sink has received the text read before it.
  bool LoadFromStream(TStream& stream, TTextSink& sink);
  // The document's structure as it is read: BeginDocument, Metadata, one
  // section, EndDocument after a load that succeeded. False, with no event,
  // when the signature is missing.
  bool LoadFromStream(TStream& stream, TDocumentSink& sink);

  // The 30-byte signature a document begins with; size is how many bytes of
  // it were read.
  static bool HasSignature(const uint8_t* bytes, size_t size);

  // Paragraphs separated by a single CR; empty until a load succeeds.
  const std::u16string& Text() const { return text_; }
  // Hands the text over, leaving Text() empty.
  std::u16string TakeText() { return std::move(text_); }

 private:
  // How the paragraph being read stands with the events: begun, ended at a
  // control (its text resumes as a continuation), or not yet reported (a
  // caption's paragraph, reported once the caption shows any content).
  enum class TParagraph : uint8_t { Open, Closed, Deferred };
  // A caption list whose container is opened only at its first content; its
  // empty paragraphs before that are counted, and are reported bare when the
  // caption stays empty.
  struct TCaption {
    bool opened = false;
    uint32_t emptyParagraphs = 0;
  };
  enum class TList : uint8_t { Plain, Caption };

  // A paragraph list; a caption's is reported in a caption container once it
  // shows any content. The text of its own paragraphs goes to script too.
  void ReadParagraphList(THWP3BodyReader& reader, int depth, TList kind = TList::Plain,
                         std::u16string* script = nullptr);
  void ReadParagraphText(THWP3BodyReader& reader, uint16_t charCount, int depth);
  void ReadBox(THWP3BodyReader& reader, int depth);
  void ReadPicture(THWP3BodyReader& reader, int depth);
  // A control's nested list, one level deeper.
  void ReadNested(THWP3BodyReader& reader, int depth, TList kind = TList::Plain,
                  std::u16string* script = nullptr);
  void ReportMetadata();

  void BeginParagraph(bool continuation);
  void EmptyParagraph();
  void OpenCaption();
  // Before text is added: a paragraph to take it.
  void EnsureOpen() {
    if (paragraph_ != TParagraph::Open) Reopen();
  }
  void Reopen();
  // Before a control's nested content: the paragraph ends there.
  void EndAtControl();
  void EndParagraph();
  void PutCode(uint16_t code);
  // Checks the text bound and hands a full buffer on as a piece.
  void CheckTextSize();
  void FlushText();

  uint8_t Signature[30] = {};
  uint8_t DocInfo[128] = {};
  uint8_t DocSummary[1008] = {};
  uint8_t ParaHeader[43] = {};

  TDocumentSink* sink_ = nullptr;
  // The open paragraph's text not yet handed on, each code already converted
  // to its character (one UTF-16 unit per code, two beyond the Basic
  // Multilingual Plane).
  std::u16string pending_;
  // Units the text output has received so far, separators included (the
  // text bound, and whether a paragraph is preceded by any unit).
  uint64_t delivered_ = 0;
  TParagraph paragraph_ = TParagraph::Closed;
  TCaption* caption_ = nullptr;       // the caption list being read, while deferred
  std::u16string* script_ = nullptr;  // an equation's script being gathered
  std::u16string text_;
};

}  // namespace korvix
