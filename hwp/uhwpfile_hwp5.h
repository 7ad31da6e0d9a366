// THWPFile5: an HWP 5.0 document, a compound file whose "/FileHeader",
// "/DocInfo" and "/BodyText/Section%d" streams hold the document as tagged
// records (raw-deflate compressed when the header says so). One walk over the
// records reports the document's structure as events (hwp/uhwpfile_events.h);
// the text is those events through the text output.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/stream.h"

namespace korvix {

class TVirtualLayer_OLE;
class TTextSink;
class TDocumentSink;
struct THwp5DocInfo;

class THWPFile5 {
 public:
  // Record tags the reader acts on.
  static constexpr uint32_t kTagDocumentProperties = 0x10;
  static constexpr uint32_t kTagParaHeader = 0x42;
  static constexpr uint32_t kTagParaText = 0x43;

  // The signature "/FileHeader" begins with; size is how many bytes of it
  // were read.
  static bool HasSignature(const uint8_t* header, size_t size);

  THWPFile5();
  ~THWPFile5();
  THWPFile5(const THWPFile5&) = delete;
  THWPFile5& operator=(const THWPFile5&) = delete;

  // False when no such regular file exists; true once the text of every
  // section is in Text(); raises Exception otherwise.
  bool LoadFromFile(const std::string& fileName);
  // Everything LoadFromFile does once the file is open: stream is the whole
  // compound file (borrowed). Returns true or raises.
  bool LoadFromStream(TStream& stream);
  // The same, handing the text to sink section by section in document order
  // instead of gathering it in Text(). When an error is raised, sink has
  // received the text of every section before the failing one.
  bool LoadFromStream(TStream& stream, TTextSink& sink);
  // The document's structure as events: BeginDocument, Metadata, the
  // sections, EndDocument. One thread passes events on as the records are
  // read; several record each section and pass it on in order. When an error
  // is raised, sink has what was read before it (unbalanced).
  bool LoadFromStream(TStream& stream, TDocumentSink& sink);

  // Threads that decode sections; 0 (the default) takes the cores this
  // process may run on, 1 reads every section on the calling thread.
  void SetThreads(int threads) { threads_ = threads; }
  // Stored size from which a compressed section read on the calling thread
  // is inflated on a second thread while its records are walked (when more
  // than one core is usable and threads are not held to 1); below it the
  // hand-over costs more than it gives.
  void SetPipelineThreshold(int64_t storedBytes) { pipelineThreshold_ = storedBytes; }

  const std::u16string& Text() const { return text_; }
  // Hands the text over without a copy; Text() is empty afterwards.
  std::u16string TakeText() { return std::move(text_); }

  bool IsCompressed() const;
  bool IsProtected() const;
  // Flags bit 2: a distribution document, whose real text is in
  // "/ViewText/Section%d".
  bool IsDistribution() const;

  // Section count from the document properties record in DocInfoData; 0 when
  // there is none.
  int ReadSectionCount();
  // Text of the records in SectionData.
  std::u16string ReadSectionText();

  // The decoded-record buffers, exposed for tests and fuzzers that feed
  // records directly.
  TMemoryStream& SectionData() { return SectionData_; }
  TMemoryStream& DocInfoData() { return DocInfoData_; }

 private:
  void Reset();
  void ReadHeader(TVirtualLayer_OLE& layer);
  bool Load(TStream& stream, TTextSink* text, TDocumentSink* events);
  void ReadDocInfo(TVirtualLayer_OLE& layer, THwp5DocInfo& info, int64_t containerBytes);

  uint8_t Header[256];
  TMemoryStream SectionData_;
  TMemoryStream DocInfoData_;
  std::u16string text_;
  int threads_ = 0;
  int64_t pipelineThreshold_ = int64_t{4} << 20;
};

}  // namespace korvix
