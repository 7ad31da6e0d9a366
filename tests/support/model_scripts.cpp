#include "support/model_scripts.h"

#include <algorithm>

namespace korvix::fixtures {

using namespace std::string_view_literals;

void TEventScript::Play(TDocumentSink& sink, size_t count) const {
  for (size_t i = 0; i < std::min(count, steps_.size()); ++i) steps_[i](sink);
}

TEventScript& TEventScript::Add(std::function<void(TDocumentSink&)> step) {
  steps_.push_back(std::move(step));
  return *this;
}

TEventScript& TEventScript::Document(THwpFormat format) {
  return Add([format](TDocumentSink& s) { s.BeginDocument(format); });
}
TEventScript& TEventScript::Metadata(const TMetadata& metadata) {
  return Add([metadata](TDocumentSink& s) { s.Metadata(metadata); });
}
TEventScript& TEventScript::Section() {
  return Add([](TDocumentSink& s) { s.BeginSection(); });
}
TEventScript& TEventScript::EndSection() {
  return Add([](TDocumentSink& s) { s.EndSection(); });
}
TEventScript& TEventScript::Paragraph(const TParagraphInfo& info) {
  return Add([info](TDocumentSink& s) { s.BeginParagraph(info); });
}
TEventScript& TEventScript::Text(std::u16string_view units) {
  return Add([text = std::u16string(units)](TDocumentSink& s) { s.Text(text.data(), text.size()); });
}
TEventScript& TEventScript::Link(std::string_view url) {
  return Add([u = std::string(url)](TDocumentSink& s) { s.BeginLink(u); });
}
TEventScript& TEventScript::EndLink() {
  return Add([](TDocumentSink& s) { s.EndLink(); });
}
TEventScript& TEventScript::EndParagraph() {
  return Add([](TDocumentSink& s) { s.EndParagraph(); });
}
TEventScript& TEventScript::Para(std::u16string_view text, const TParagraphInfo& info) {
  Paragraph(info);
  if (!text.empty()) Text(text);
  return EndParagraph();
}
TEventScript& TEventScript::Table(uint32_t rows, uint32_t cols) {
  return Add([rows, cols](TDocumentSink& s) { s.BeginTable(TTableInfo{rows, cols}); });
}
TEventScript& TEventScript::Cell(uint32_t row, uint32_t col, uint32_t rowSpan, uint32_t colSpan,
                                 bool header) {
  return Add([=](TDocumentSink& s) { s.BeginCell(TCellInfo{row, col, rowSpan, colSpan, header}); });
}
TEventScript& TEventScript::EndCell() {
  return Add([](TDocumentSink& s) { s.EndCell(); });
}
TEventScript& TEventScript::EndTable() {
  return Add([](TDocumentSink& s) { s.EndTable(); });
}
TEventScript& TEventScript::Container(TContainerKind kind, uint32_t number) {
  return Add([=](TDocumentSink& s) { s.BeginContainer(TContainerInfo{kind, number}); });
}
TEventScript& TEventScript::EndContainer() {
  return Add([](TDocumentSink& s) { s.EndContainer(); });
}
TEventScript& TEventScript::Image(std::string_view name, std::string_view mediaType) {
  return Add([n = std::string(name), m = std::string(mediaType)](TDocumentSink& s) { s.Image(n, m); });
}
TEventScript& TEventScript::Equation(std::u16string_view script) {
  return Add([e = std::u16string(script)](TDocumentSink& s) { s.Equation(e); });
}
TEventScript& TEventScript::EndDocument() {
  return Add([](TDocumentSink& s) { s.EndDocument(); });
}

TEventScript EveryBlockScript() {
  TEventScript s("every-block");
  TMetadata m;
  m.Title = "연간 보고서";
  m.Subject = "subject";
  m.Author = "author";
  m.Keywords = "a, b";
  m.Comments = "comments";
  m.LastSavedBy = "editor";
  m.Created = "2024-03-05T09:30:00Z";
  m.Modified = "2024-03-06T10:00:00";
  m.FormatVersion = "5.1.0.1";
  m.Sections = 3;
  m.Encrypted = false;
  m.Distribution = false;
  s.Document(THwpFormat::Hwp5).Metadata(m).Section();
  s.Para(u"제목", {1, "개요 1", false});
  // "go 😀 here, there": links over "😀 here" (code points 3..9) and "there".
  s.Paragraph({0, "본문", false})
      .Text(u"go ")
      .Link("https://example.com/a?b=1&c=\"2\"")
      .Text(u"\U0001F600 here")
      .EndLink()
      .Text(u", ")
      .Link("mailto:x@example.com")
      .Text(u"there")
      .EndLink()
      .EndParagraph();
  // A 3 x 3 table with a caption, a header row, a 2 x 2 merge stored last
  // and a nested table.
  s.Para(u"before the table");
  s.Table(3, 3)
      .Container(TContainerKind::Caption)
      .Para(u"Table 1")
      .EndContainer()
      .Cell(0, 0, 1, 1, true)
      .Para(u"A")
      .EndCell()
      .Cell(0, 1, 1, 2, true)
      .Para(u"B+C")
      .EndCell()
      .Cell(2, 0)
      .Para(u"x")
      .Para(u"y")
      .EndCell()
      .Cell(1, 0)
      .Table(1, 2)
      .Cell(0, 0)
      .Para(u"n1")
      .EndCell()
      .Cell(0, 1)
      .Para(u"n2")
      .EndCell()
      .EndTable()
      .EndCell()
      .Cell(1, 1, 2, 2)
      .Para(u"merged")
      .EndCell()
      .EndTable();
  s.Para(u"notes here");
  s.Container(TContainerKind::Footnote, 1).Para(u"a footnote").EndContainer();
  s.Container(TContainerKind::Endnote, 2).Para(u"an endnote").EndContainer();
  s.Container(TContainerKind::Footnote).Para(u"unnumbered").EndContainer();
  s.Container(TContainerKind::Header).Para(u"page header").EndContainer();
  s.Container(TContainerKind::Footer).Para(u"page footer").EndContainer();
  s.Container(TContainerKind::TextBox).Para(u"in a box").EndContainer();
  s.Container(TContainerKind::Comment).Para(u"a memo").EndContainer();
  s.Container(TContainerKind::MasterPage).EndContainer();
  s.Para(u"a picture");
  s.Image("BinData/image1.png", "image/png");
  s.Container(TContainerKind::Caption).Para(u"Figure 1").EndContainer();
  s.Equation(u"{a+b} over 2");
  s.Para(u"");
  s.EndSection().Section().EndSection().Section().Para(u"last").EndSection().EndDocument();
  return s;
}

TEventScript HostileGridScript() {
  TEventScript s("hostile-grid");
  s.Document(THwpFormat::Hwpx).Section();
  // Out of the grid: clipped to the last row and column, spans to the edge.
  s.Table(2, 2).Cell(9, 9).Para(u"far").EndCell().Cell(1, 0, 5, 7).Para(u"wide").EndCell().EndTable();
  // No declared grid: the cells' grid, given after the cells.
  s.Table(0, 0).Cell(0, 0).EndCell().Cell(3, 1, 2, 1).EndCell().EndTable();
  s.Table(0, 3).Cell(4, 5, 1, 1).EndCell().EndTable();
  s.Table(2, 2).EndTable();
  s.Table(0, 0).EndTable();
  s.Table(65535, 65535).Cell(65534, 65534).Para(u"corner").EndCell().EndTable();
  s.Table(0, 0).Cell(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF).EndCell().EndTable();
  s.Table(1, 1).Cell(0xFFFFFFFF, 0, 0xFFFFFFFF, 1).EndCell().Cell(0, 0).EndCell().EndTable();
  // Two captions in one table.
  s.Table(1, 1)
      .Container(TContainerKind::Caption)
      .Para(u"one")
      .EndContainer()
      .Container(TContainerKind::Caption)
      .Para(u"two")
      .EndContainer()
      .EndTable();
  s.EndSection().EndDocument();
  return s;
}

TEventScript HostileTextScript() {
  TEventScript s("hostile-text");
  TMetadata m;
  m.Title = "bad \xFF\xFE title";
  m.Created = "yesterday";
  m.Modified = "2024-13-45";  // the shape of a date: kept as it is
  s.Document(THwpFormat::Hwp3).Metadata(m).Section();
  s.Para(u"quote \" backslash \\ tab \t nul \0 bell \a line\u2028para\u2029 end"sv);
  // A pair split between pieces, unpaired halves at piece ends.
  s.Paragraph({9, "bad \xC0\x80 style", false})
      .Text(u"a\xD83D")
      .Text(
          u"\xDE00"
          u"b\xD800")
      .Text(u"c\xDC00")
      .Link("http://x/\xE2\x80\xA8\xED\xA0\x80")
      .Text(u"\xD83D")
      .EndLink()
      .EndParagraph();
  s.Image("\xFFname", "");
  s.Equation(u"x\xD800y");
  s.EndSection().EndDocument();
  return s;
}

TEventScript DeepNestingScript(int depth) {
  TEventScript s("deep-nesting");
  s.Document(THwpFormat::Hwp5).Section();
  for (int i = 0; i < depth; ++i) s.Para(u"level").Table(1, 1).Cell(0, 0);
  s.Para(u"innermost").Container(TContainerKind::TextBox).Para(u"box").EndContainer();
  for (int i = 0; i < depth; ++i) s.EndCell().EndTable();
  s.EndSection().EndDocument();
  return s;
}

std::vector<TEventScript> ModelScripts() {
  return {EveryBlockScript(), HostileGridScript(), HostileTextScript(), DeepNestingScript(300)};
}

}  // namespace korvix::fixtures
