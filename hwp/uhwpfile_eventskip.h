// A part read twice: when the fast XML scanner declines a part half way, the
// part is read again by expat from its start, and the events the first read
// already handed on are dropped from the second, so the sink sees exactly
// what one expat read would give it. Both reads give the same events up to
// the point of the decline (the scanner reports what expat reports), except
// that text may be cut into other pieces: positions are counted in atoms,
// one per event and one per text unit.
#pragma once

#include <algorithm>
#include <cstdint>

#include "hwp/uhwpfile_events.h"

namespace korvix {

// Passes every event on and counts the atoms.
class TAtomCounter final : public TDocumentSink {
 public:
  explicit TAtomCounter(TDocumentSink& next) : next_(next) {}
  uint64_t Atoms() const { return atoms_; }

  void BeginDocument(THwpFormat f) override { ++atoms_, next_.BeginDocument(f); }
  void Metadata(const TMetadata& m) override { ++atoms_, next_.Metadata(m); }
  void BeginSection() override { ++atoms_, next_.BeginSection(); }
  void EndSection() override { ++atoms_, next_.EndSection(); }
  void BeginParagraph(const TParagraphInfo& i) override { ++atoms_, next_.BeginParagraph(i); }
  void Text(const char16_t* u, size_t n) override { atoms_ += n, next_.Text(u, n); }
  void BeginLink(std::string_view url) override { ++atoms_, next_.BeginLink(url); }
  void EndLink() override { ++atoms_, next_.EndLink(); }
  void EndParagraph() override { ++atoms_, next_.EndParagraph(); }
  void BeginTable(const TTableInfo& t) override { ++atoms_, next_.BeginTable(t); }
  void BeginCell(const TCellInfo& c) override { ++atoms_, next_.BeginCell(c); }
  void EndCell() override { ++atoms_, next_.EndCell(); }
  void EndTable() override { ++atoms_, next_.EndTable(); }
  void BeginContainer(const TContainerInfo& c) override { ++atoms_, next_.BeginContainer(c); }
  void EndContainer() override { ++atoms_, next_.EndContainer(); }
  void Image(std::string_view n, std::string_view m) override { ++atoms_, next_.Image(n, m); }
  void Equation(std::u16string_view s) override { ++atoms_, next_.Equation(s); }
  void EndDocument() override { ++atoms_, next_.EndDocument(); }
  void Reserve(size_t units) override { next_.Reserve(units); }

 private:
  TDocumentSink& next_;
  uint64_t atoms_ = 0;
};

// Drops the first `skip` atoms, passes on the rest.
class TAtomSkipper final : public TDocumentSink {
 public:
  TAtomSkipper(TDocumentSink& next, uint64_t skip) : next_(next), skip_(skip) {}

  void BeginDocument(THwpFormat f) override {
    if (Pass()) next_.BeginDocument(f);
  }
  void Metadata(const TMetadata& m) override {
    if (Pass()) next_.Metadata(m);
  }
  void BeginSection() override {
    if (Pass()) next_.BeginSection();
  }
  void EndSection() override {
    if (Pass()) next_.EndSection();
  }
  void BeginParagraph(const TParagraphInfo& i) override {
    if (Pass()) next_.BeginParagraph(i);
  }
  void Text(const char16_t* u, size_t n) override {
    const uint64_t dropped = std::min<uint64_t>(skip_, n);
    skip_ -= dropped;
    if (dropped < n) next_.Text(u + dropped, n - static_cast<size_t>(dropped));
  }
  void BeginLink(std::string_view url) override {
    if (Pass()) next_.BeginLink(url);
  }
  void EndLink() override {
    if (Pass()) next_.EndLink();
  }
  void EndParagraph() override {
    if (Pass()) next_.EndParagraph();
  }
  void BeginTable(const TTableInfo& t) override {
    if (Pass()) next_.BeginTable(t);
  }
  void BeginCell(const TCellInfo& c) override {
    if (Pass()) next_.BeginCell(c);
  }
  void EndCell() override {
    if (Pass()) next_.EndCell();
  }
  void EndTable() override {
    if (Pass()) next_.EndTable();
  }
  void BeginContainer(const TContainerInfo& c) override {
    if (Pass()) next_.BeginContainer(c);
  }
  void EndContainer() override {
    if (Pass()) next_.EndContainer();
  }
  void Image(std::string_view n, std::string_view m) override {
    if (Pass()) next_.Image(n, m);
  }
  void Equation(std::u16string_view s) override {
    if (Pass()) next_.Equation(s);
  }
  void EndDocument() override {
    if (Pass()) next_.EndDocument();
  }
  void Reserve(size_t units) override { next_.Reserve(units); }

 private:
  bool Pass() {
    if (skip_ == 0) return true;
    --skip_;
    return false;
  }
  TDocumentSink& next_;
  uint64_t skip_;
};

}  // namespace korvix
