// Text sinks: the readers hand a document's text to a sink as they produce it,
// so a caller can write it out as it comes instead of holding it whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/exception.h"
#include "base/limits.h"

namespace korvix {

// A large buffer written from start to end once: on Linux, asks for huge
// pages for it (below 8 MiB nothing), which spares most of the page faults.
// Only advice: pages are still taken as they are written.
void AdviseHugePages(void* data, size_t bytes);

// Receives UTF-16 text in document order, separators included, exactly the
// units LoadHwpText would gather.
class TTextSink {
 public:
  virtual ~TTextSink() = default;
  virtual void Append(const char16_t* units, size_t count) = 0;
  void Append(std::u16string_view units) { Append(units.data(), units.size()); }
  // A hint from the reader: about `units` more units are likely to follow. A
  // sink that gathers the text may make room for them at once instead of
  // growing (and copying) step by step; the others ignore it.
  virtual void Reserve(size_t units) { (void)units; }
};

// The sink that gathers one string (what LoadHwpText returns).
class TStringSink : public TTextSink {
 public:
  explicit TStringSink(std::u16string& text) : text_(text) {}
  void Append(const char16_t* units, size_t count) override {
    if (count > static_cast<size_t>(kMaxTextUnits) - text_.size()) throw Exception(kTextTooLarge);
    text_.append(units, count);
  }
  // Room for units more, never less than double the present room, so that a
  // poor forecast cannot make growth quadratic; address space only (pages are
  // taken as the text is written). A reservation that cannot be had is skipped.
  void Reserve(size_t units) override;
  std::u16string& Text() { return text_; }

 private:
  std::u16string& text_;
};

// The paragraph and section separators of HWP 5.0, shared by every reader
// that produces sections of paragraphs (HWP 5.0, HWPX): CR LF before a
// paragraph once its section has produced a unit, CR LF before a section once
// any unit precedes it. Counts what passes, so it also enforces the text bound.
class TSectionWriter {
 public:
  explicit TSectionWriter(TTextSink& sink) : sink_(sink) {}

  void BeginSection() {
    if (written_ > 0) Put(u"\r\n", 2);
    sectionStart_ = written_;
  }
  void BeginParagraph() {
    if (written_ > sectionStart_) Put(u"\r\n", 2);
  }
  void Append(const char16_t* units, size_t count) { Put(units, count); }
  void Append(char16_t unit) { Put(&unit, 1); }
  // Passes the reader's forecast on to the sink (TTextSink::Reserve).
  void Reserve(size_t units) { sink_.Reserve(units); }

  uint64_t Written() const { return written_; }

 private:
  void Put(const char16_t* units, size_t count) {
    if (count == 0) return;
    if (count > static_cast<uint64_t>(kMaxTextUnits) - written_) throw Exception(kTextTooLarge);
    written_ += count;
    sink_.Append(units, count);
  }

  TTextSink& sink_;
  uint64_t written_ = 0;
  uint64_t sectionStart_ = 0;
};

}  // namespace korvix
