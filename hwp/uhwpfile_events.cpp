#include "hwp/uhwpfile_events.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "hwp/uhwpfile_sink.h"

namespace korvix {

const char* HwpFormatName(THwpFormat format) {
  switch (format) {
    case THwpFormat::Hwp3:
      return "hwp3";
    case THwpFormat::Hwp5:
      return "hwp5";
    case THwpFormat::Hwpx:
      return "hwpx";
    case THwpFormat::Hwpml:
      return "hwpml";
    case THwpFormat::None:
      break;
  }
  return nullptr;
}

const char* ContainerKindName(TContainerKind kind) {
  switch (kind) {
    case TContainerKind::Header:
      return "header";
    case TContainerKind::Footer:
      return "footer";
    case TContainerKind::Footnote:
      return "footnote";
    case TContainerKind::Endnote:
      return "endnote";
    case TContainerKind::TextBox:
      return "textbox";
    case TContainerKind::Comment:
      return "comment";
    case TContainerKind::Caption:
      return "caption";
    case TContainerKind::MasterPage:
      return "masterpage";
  }
  return "textbox";
}

// ---------------------------------------------------------------------------
// TEventRecorder

enum class TEventRecorder::TOp : uint8_t {
  BeginDocument,
  Metadata,
  BeginSection,
  EndSection,
  BeginParagraph,
  Text,
  BeginLink,
  EndLink,
  EndParagraph,
  BeginTable,
  BeginCell,
  EndCell,
  EndTable,
  BeginContainer,
  EndContainer,
  Image,
  Equation,
  EndDocument,
};

TEventRecorder::TEventRecorder() = default;
TEventRecorder::~TEventRecorder() = default;

void TEventRecorder::Push(TOp op, uint32_t a, uint32_t b, uint32_t c, uint64_t n, uint8_t flag) {
  if (ops_.size() == ops_.capacity()) {
    // Grown as push_back would; a large list asks for huge pages, as text does.
    ops_.reserve(std::max<size_t>(64, 2 * ops_.capacity()));
    AdviseHugePages(ops_.data(), ops_.capacity() * sizeof(TEvent));
  }
  ops_.push_back(TEvent{op, flag, a, b, c, n});
}

uint64_t TEventRecorder::Keep(std::string_view s) {
  stringBytes_ += s.size();
  strings_.emplace_back(s);
  return strings_.size() - 1;
}

void TEventRecorder::BeginDocument(THwpFormat format) {
  Push(TOp::BeginDocument, static_cast<uint32_t>(format));
}

void TEventRecorder::Metadata(const TMetadata& metadata) {
  metadata_.push_back(metadata);
  Push(TOp::Metadata, 0, 0, 0, metadata_.size() - 1);
}

void TEventRecorder::BeginSection() { Push(TOp::BeginSection); }
void TEventRecorder::EndSection() { Push(TOp::EndSection); }

void TEventRecorder::BeginParagraph(const TParagraphInfo& info) {
  // Paragraphs in a row mostly share their style: it is kept once for them.
  uint64_t style = std::numeric_limits<uint64_t>::max();
  if (!info.Style.empty()) {
    if (lastStyle_ >= strings_.size() || strings_[lastStyle_] != info.Style) lastStyle_ = Keep(info.Style);
    style = lastStyle_;
  }
  Push(TOp::BeginParagraph, static_cast<uint32_t>(info.Heading), 0, 0, style, info.Continuation ? 1 : 0);
}

void TEventRecorder::Text(const char16_t* units, size_t count) {
  if (count == 0) return;
  text_.append(units, count);
  // Pieces in a row are one event.
  if (!ops_.empty() && ops_.back().op == TOp::Text) {
    ops_.back().n += count;
  } else {
    Push(TOp::Text, 0, 0, 0, count);
  }
}

void TEventRecorder::BeginLink(std::string_view url) { Push(TOp::BeginLink, 0, 0, 0, Keep(url)); }
void TEventRecorder::EndLink() { Push(TOp::EndLink); }
void TEventRecorder::EndParagraph() { Push(TOp::EndParagraph); }
void TEventRecorder::BeginTable(const TTableInfo& table) { Push(TOp::BeginTable, table.Rows, table.Cols); }

void TEventRecorder::BeginCell(const TCellInfo& cell) {
  // Row and column in a and b, the spans in c and n.
  Push(TOp::BeginCell, cell.Row, cell.Col, cell.RowSpan, cell.ColSpan, cell.Header ? 1 : 0);
}

void TEventRecorder::EndCell() { Push(TOp::EndCell); }
void TEventRecorder::EndTable() { Push(TOp::EndTable); }

void TEventRecorder::BeginContainer(const TContainerInfo& container) {
  Push(TOp::BeginContainer, static_cast<uint32_t>(container.Kind), container.Number);
}

void TEventRecorder::EndContainer() { Push(TOp::EndContainer); }

void TEventRecorder::Image(std::string_view name, std::string_view mediaType) {
  const uint64_t first = Keep(name);
  Keep(mediaType);
  Push(TOp::Image, 0, 0, 0, first);
}

void TEventRecorder::Equation(std::u16string_view script) {
  text_.append(script);
  Push(TOp::Equation, 0, 0, 0, script.size());
}

void TEventRecorder::EndDocument() { Push(TOp::EndDocument); }

void TEventRecorder::Reserve(size_t units) {
  if (units > text_.capacity() - text_.size()) {
    // Only a hint: a reservation that cannot be had is skipped.
    try {
      text_.reserve(text_.size() + units);
      AdviseHugePages(text_.data(), text_.capacity() * sizeof(char16_t));
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }
}

void TEventRecorder::Replay(TDocumentSink& sink) const {
  size_t at = 0;  // next unit of text_
  for (const TEvent& e : ops_) {
    switch (e.op) {
      case TOp::BeginDocument:
        sink.BeginDocument(static_cast<THwpFormat>(e.a));
        break;
      case TOp::Metadata:
        sink.Metadata(metadata_[e.n]);
        break;
      case TOp::BeginSection:
        sink.BeginSection();
        break;
      case TOp::EndSection:
        sink.EndSection();
        break;
      case TOp::BeginParagraph: {
        TParagraphInfo info;
        info.Heading = static_cast<int>(e.a);
        if (e.n != std::numeric_limits<uint64_t>::max()) info.Style = strings_[e.n];
        info.Continuation = e.flag != 0;
        sink.BeginParagraph(info);
        break;
      }
      case TOp::Text:
        sink.Text(text_.data() + at, e.n);
        at += e.n;
        break;
      case TOp::BeginLink:
        sink.BeginLink(strings_[e.n]);
        break;
      case TOp::EndLink:
        sink.EndLink();
        break;
      case TOp::EndParagraph:
        sink.EndParagraph();
        break;
      case TOp::BeginTable:
        sink.BeginTable(TTableInfo{e.a, e.b});
        break;
      case TOp::BeginCell:
        sink.BeginCell(TCellInfo{e.a, e.b, e.c, static_cast<uint32_t>(e.n), e.flag != 0});
        break;
      case TOp::EndCell:
        sink.EndCell();
        break;
      case TOp::EndTable:
        sink.EndTable();
        break;
      case TOp::BeginContainer:
        sink.BeginContainer(TContainerInfo{static_cast<TContainerKind>(e.a), e.b});
        break;
      case TOp::EndContainer:
        sink.EndContainer();
        break;
      case TOp::Image:
        sink.Image(strings_[e.n], strings_[e.n + 1]);
        break;
      case TOp::Equation:
        sink.Equation(std::u16string_view(text_.data() + at, e.n));
        at += e.n;
        break;
      case TOp::EndDocument:
        sink.EndDocument();
        break;
    }
  }
}

size_t TEventRecorder::MemoryBytes() const {
  return ops_.capacity() * sizeof(TEvent) + text_.capacity() * sizeof(char16_t) + stringBytes_ +
         strings_.capacity() * sizeof(std::string) + metadata_.capacity() * sizeof(TMetadata);
}

void TEventRecorder::Clear() {
  std::vector<TEvent>().swap(ops_);
  std::u16string().swap(text_);
  std::vector<std::string>().swap(strings_);
  std::vector<TMetadata>().swap(metadata_);
  stringBytes_ = 0;
  lastStyle_ = std::numeric_limits<size_t>::max();
}

// ---------------------------------------------------------------------------
// TEventChecker

void TEventChecker::Require(bool ok, const char* what) const {
  if (!ok) throw std::logic_error(std::string("document event out of place: ") + what);
}

void TEventChecker::BeginBlock(const char* what) {
  Require(begun_ && !ended_, what);
  const TFrame top = Top();
  Require(top == TFrame::Section || top == TFrame::Cell || top == TFrame::Container || top == TFrame::Caption,
          what);
}

void TEventChecker::Pop(TFrame frame, const char* what) {
  Require(!open_.empty() && open_.back() == frame, what);
  open_.pop_back();
}

void TEventChecker::BeginDocument(THwpFormat format) {
  Require(!begun_, "BeginDocument");
  begun_ = true;
  if (next_) next_->BeginDocument(format);
}

void TEventChecker::Metadata(const TMetadata& metadata) {
  Require(begun_ && !ended_ && !metadataSeen_ && !sectionSeen_ && open_.empty(), "Metadata");
  metadataSeen_ = true;
  if (next_) next_->Metadata(metadata);
}

void TEventChecker::BeginSection() {
  Require(begun_ && !ended_ && open_.empty(), "BeginSection");
  sectionSeen_ = true;
  open_.push_back(TFrame::Section);
  if (next_) next_->BeginSection();
}

void TEventChecker::EndSection() {
  Pop(TFrame::Section, "EndSection");
  if (next_) next_->EndSection();
}

void TEventChecker::BeginParagraph(const TParagraphInfo& info) {
  BeginBlock("BeginParagraph");
  open_.push_back(TFrame::Paragraph);
  if (next_) next_->BeginParagraph(info);
}

void TEventChecker::Text(const char16_t* units, size_t count) {
  Require(Top() == TFrame::Paragraph || Top() == TFrame::Link, "Text");
  if (next_) next_->Text(units, count);
}

void TEventChecker::BeginLink(std::string_view url) {
  Require(Top() == TFrame::Paragraph, "BeginLink");
  open_.push_back(TFrame::Link);
  if (next_) next_->BeginLink(url);
}

void TEventChecker::EndLink() {
  Pop(TFrame::Link, "EndLink");
  if (next_) next_->EndLink();
}

void TEventChecker::EndParagraph() {
  Pop(TFrame::Paragraph, "EndParagraph");
  if (next_) next_->EndParagraph();
}

void TEventChecker::BeginTable(const TTableInfo& table) {
  BeginBlock("BeginTable");
  open_.push_back(TFrame::Table);
  if (next_) next_->BeginTable(table);
}

void TEventChecker::BeginCell(const TCellInfo& cell) {
  Require(Top() == TFrame::Table || Top() == TFrame::Cells, "BeginCell");
  Require(cell.RowSpan > 0 && cell.ColSpan > 0, "BeginCell with a zero span");
  open_.back() = TFrame::Cells;
  open_.push_back(TFrame::Cell);
  if (next_) next_->BeginCell(cell);
}

void TEventChecker::EndCell() {
  Pop(TFrame::Cell, "EndCell");
  if (next_) next_->EndCell();
}

void TEventChecker::EndTable() {
  Require(Top() == TFrame::Table || Top() == TFrame::Cells, "EndTable");
  open_.pop_back();
  if (next_) next_->EndTable();
}

void TEventChecker::BeginContainer(const TContainerInfo& container) {
  if (container.Kind == TContainerKind::Caption && Top() == TFrame::Table) {
    open_.push_back(TFrame::Caption);
  } else {
    BeginBlock("BeginContainer");
    open_.push_back(TFrame::Container);
  }
  if (next_) next_->BeginContainer(container);
}

void TEventChecker::EndContainer() {
  Require(Top() == TFrame::Container || Top() == TFrame::Caption, "EndContainer");
  open_.pop_back();
  if (next_) next_->EndContainer();
}

void TEventChecker::Image(std::string_view name, std::string_view mediaType) {
  BeginBlock("Image");
  if (next_) next_->Image(name, mediaType);
}

void TEventChecker::Equation(std::u16string_view script) {
  BeginBlock("Equation");
  if (next_) next_->Equation(script);
}

void TEventChecker::EndDocument() {
  Require(begun_ && !ended_ && open_.empty(), "EndDocument");
  ended_ = true;
  if (next_) next_->EndDocument();
}

}  // namespace korvix
