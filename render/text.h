// The text output: a document sink that writes each paragraph's text with
// the separators of the document's format, exactly what LoadHwpText gives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hwp/uhwpfile_events.h"
#include "hwp/uhwpfile_sink.h"

namespace korvix {

// Separators: HWP 3.0 puts CR before a paragraph once any unit precedes it;
// the others (HWP 5.0, HWPX, HWPML) put CR LF before a paragraph once its
// section has produced a unit, and CR LF before a section once any unit
// precedes it. A continuation paragraph gets no separator. Counts what
// passes, so it also enforces the text bound.
class TTextRender final : public TDocumentSink {
 public:
  explicit TTextRender(TTextSink& sink) : sink_(sink) {}

  void BeginDocument(THwpFormat format) override { hwp3_ = format == THwpFormat::Hwp3; }
  void BeginSection() override {
    if (hwp3_) return;
    if (written_ > 0) Put(u"\r\n", 2);
    sectionStart_ = written_;
  }
  void BeginParagraph(const TParagraphInfo& info) override {
    if (info.Continuation) return;
    if (hwp3_) {
      if (written_ > 0) Put(u"\r", 1);
    } else if (written_ > sectionStart_) {
      Put(u"\r\n", 2);
    }
  }
  void Text(const char16_t* units, size_t count) override { Put(units, count); }
  void Reserve(size_t units) override { sink_.Reserve(units); }

  uint64_t Written() const { return written_; }

 private:
  void Put(const char16_t* units, size_t count) {
    if (count == 0) return;
    if (count > static_cast<uint64_t>(kMaxTextUnits) - written_) throw Exception(kTextTooLarge);
    written_ += count;
    sink_.Append(units, count);
  }

  TTextSink& sink_;
  bool hwp3_ = false;
  uint64_t written_ = 0;
  uint64_t sectionStart_ = 0;
};

}  // namespace korvix
