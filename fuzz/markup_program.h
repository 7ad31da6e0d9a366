// The body of the fuzz target fuzz_markup, shared with the test that replays
// its findings (fuzz/regressions/markup/): the Markdown and HTML renderers
// on event sequences made from the input, every one of them in its place by
// the nesting rules (a TEventChecker sits in front): text of the units the
// escapes look at, headings, links, tables with any grid and any addresses
// and spans, every kind of container, pictures and equations, in each table
// form; at the end everything is closed, or the load "fails" half-way and the
// renderer is aborted. Returns the bytes written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hwp/uhwpfile_events.h"
#include "render/render.h"

namespace korvix::fuzz {
namespace markup {

class TNullBytes final : public TByteSink {
 public:
  void Write(const char*, size_t size) override { bytes += size; }
  size_t bytes = 0;
};

class TProgram {
 public:
  TProgram(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool More() const { return at_ < size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t Number() {
    const uint8_t b = Byte();
    if (b < 200) return b % 8;
    if (b < 250) return Byte() * 4u;
    return b == 255 ? 65535u : 0u;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

enum class TFrame { Section, Paragraph, Link, Table, Cell, Container };

inline void Run(const uint8_t* data, size_t size, TRenderer& renderer) {
  static const char16_t kUnits[] = {u'a',   u' ',   u' ',   u'\n',  u'\r', u'\t',  u'*',  u'_',  u'`', u'[',
                                    u']',   u'<',   u'>',   u'&',   u'|',  u'#',   u'-',  u'1',  u'.', u')',
                                    u':',   u'w',   u'/',   u'\\',  u'$',  u'@',   u'~',  0,     0x7F, 0x85,
                                    0xFEFF, 0xD800, 0xDC00, 0xF967, 0x301, 0x1161, u'한', 0xFFFF};
  TProgram p(data, size);
  TEventChecker checker(&renderer);
  TDocumentSink& sink = checker;
  std::vector<TFrame> open;
  std::vector<bool> cellsBegun;  // per open table
  sink.BeginDocument(static_cast<THwpFormat>(1 + p.Byte() % 4));
  const auto top = [&] { return open.empty() ? TFrame::Section : open.back(); };
  const auto blockPlace = [&] {
    return !open.empty() && (open.back() == TFrame::Section || open.back() == TFrame::Cell ||
                             open.back() == TFrame::Container);
  };
  const auto close = [&] {
    switch (open.back()) {
      case TFrame::Section:
        sink.EndSection();
        break;
      case TFrame::Paragraph:
        sink.EndParagraph();
        break;
      case TFrame::Link:
        sink.EndLink();
        break;
      case TFrame::Table:
        sink.EndTable();
        cellsBegun.pop_back();
        break;
      case TFrame::Cell:
        sink.EndCell();
        break;
      case TFrame::Container:
        sink.EndContainer();
        break;
    }
    open.pop_back();
  };
  while (p.More()) {
    const uint8_t op = p.Byte() % 12;
    const TFrame here = top();
    if (open.empty()) {
      sink.BeginSection();
      open.push_back(TFrame::Section);
      continue;
    }
    switch (op) {
      case 0:
      case 1:
        if (here == TFrame::Paragraph || here == TFrame::Link) {
          std::u16string text;
          for (int n = p.Byte() % 24; n > 0; --n) text.push_back(kUnits[p.Byte() % std::size(kUnits)]);
          sink.Text(text.data(), text.size());
        } else if (blockPlace()) {
          TParagraphInfo info;
          info.Heading = p.Byte() % 9;
          sink.BeginParagraph(info);
          open.push_back(TFrame::Paragraph);
        }
        break;
      case 2:
        if (here == TFrame::Paragraph) {
          static const char* const kUrls[] = {"https://x.y/a b", "javascript:alert(1)", "mailto:a@b", "#x",
                                              "http://(a)[b]|c"};
          sink.BeginLink(kUrls[p.Byte() % std::size(kUrls)]);
          open.push_back(TFrame::Link);
        }
        break;
      case 3:
        if (blockPlace()) {
          sink.BeginTable({p.Number(), p.Number()});
          open.push_back(TFrame::Table);
          cellsBegun.push_back(false);
        }
        break;
      case 4:
        if (here == TFrame::Table) {
          sink.BeginCell({p.Number(), p.Number(), 1 + p.Number(), 1 + p.Number(), (p.Byte() & 1) != 0});
          open.push_back(TFrame::Cell);
          cellsBegun.back() = true;
        }
        break;
      case 5: {
        const auto kind = static_cast<TContainerKind>(p.Byte() % 8);
        const bool caption = here == TFrame::Table && !cellsBegun.back() && kind == TContainerKind::Caption;
        if (caption || (blockPlace() && kind != TContainerKind::Caption) || (blockPlace() && p.Byte() % 2)) {
          sink.BeginContainer({kind, p.Byte() % 3u});
          open.push_back(TFrame::Container);
        }
        break;
      }
      case 6:
        if (blockPlace()) {
          static const char* const kNames[] = {"BIN0001.png", "../../x", "javascript:alert(1)", "a\"<b>", ""};
          sink.Image(kNames[p.Byte() % std::size(kNames)], "image/png");
        }
        break;
      case 7:
        if (blockPlace()) sink.Equation(u"a `` b $ | c\n");
        break;
      case 8:
        if (p.Byte() % 16 == 0) {
          // A load that fails here: what came is written, nothing more arrives.
          renderer.Abort("Damaged stream");
          return;
        }
        [[fallthrough]];
      default:
        if (!open.empty()) close();
        break;
    }
  }
  while (!open.empty()) close();
  sink.EndDocument();
  renderer.Finish();
}

}  // namespace markup

inline size_t RenderMarkupProgram(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  TRenderOptions options;
  options.MdTables = static_cast<TRenderOptions::TMdTables>(data[0] % 4);
  options.MdMath = static_cast<TRenderOptions::TMdMath>((data[0] >> 2) % 2);
  options.HeadersFooters = (data[0] & 8) == 0;
  const TOutputKind kind = (data[0] & 16) ? TOutputKind::Html : TOutputKind::Markdown;
  markup::TNullBytes out;
  auto renderer = MakeRenderer(kind, out, options);
  markup::Run(data + 1, size - 1, *renderer);
  return out.bytes;
}

}  // namespace korvix::fuzz
