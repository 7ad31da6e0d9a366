// The HTML output, and the pieces of it the Markdown output shares: text
// escaping, the table grid, and the blocks as HTML (Markdown writes the
// tables a pipe table cannot hold with them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "render/render.h"

namespace korvix {

class TImageFiles;

// ---- Text ----

// Joins the surrogate pairs of text that arrives in pieces: a high surrogate
// at the end of a piece waits for the next one.
class TSurrogateCarry {
 public:
  // Calls emit(u16string_view) with the units of the piece that are
  // complete, in order.
  template <class F>
  void Feed(const char16_t* units, size_t count, F&& emit) {
    if (count == 0) return;
    if (held_ != 0) {
      const char16_t pair[2] = {held_, units[0]};
      held_ = 0;
      const bool low = units[0] >= 0xDC00 && units[0] <= 0xDFFF;
      emit(std::u16string_view(pair, low ? 2 : 1));
      if (low) ++units, --count;
    }
    if (count > 0 && units[count - 1] >= 0xD800 && units[count - 1] <= 0xDBFF) held_ = units[--count];
    if (count > 0) emit(std::u16string_view(units, count));
  }
  // Hands on a waiting high surrogate (it stays unpaired).
  template <class F>
  void Flush(F&& emit) {
    if (held_ == 0) return;
    const char16_t unit = held_;
    held_ = 0;
    emit(std::u16string_view(&unit, 1));
  }

 private:
  char16_t held_ = 0;
};

// How AppendHtmlText writes what markup cannot hold as it is.
struct THtmlEscapes {
  // A paragraph's text: LF as <br>, CR as a numeric reference (a parser
  // gives it back, though with a parse error: raw, it would become LF).
  // Otherwise (attributes, titles, equations) CR LF and CR are LF, written
  // as it is.
  bool Paragraph = false;
  // HTML inside Markdown: no raw line break (an empty line would end the
  // HTML block), tab and the characters ChangedByNormalization as numeric
  // references (Markdown readers expand tabs and normalize their input).
  bool InMarkdown = false;
};

// Appends text as HTML character data or attribute value: & < > " ' as
// references; the other C0 controls and DEL as numeric references (raw they
// would be dropped or refused); NUL and unpaired surrogates as U+FFFD, which
// is what every reader makes of them; C1 controls raw (a numeric reference
// to them would be read as windows-1252); line ends as escapes says.
void AppendHtmlText(std::string& out, std::u16string_view text, THtmlEscapes escapes);
void AppendHtmlText(std::string& out, std::string_view utf8, THtmlEscapes escapes = {});

// http:, https: and mailto: (any case): the only links the outputs make.
bool IsWebLink(std::string_view url);

// ---- Tables ----

// A table's stored cells placed on its grid, row by row, as a reader of the
// output lays them out: addresses and spans clipped to the declared grid (a
// dimension declared 0 is the cells' extent); positions no stored cell
// covers get filler cells, so that every cell lands on its own address.
struct TGridSlot {
  static constexpr uint32_t kFiller = UINT32_MAX;
  uint32_t Cell = kFiller;  // index among the stored cells, or kFiller
  uint32_t Col = 0;
  uint32_t RowSpan = 1;
  uint32_t ColSpan = 1;
};
struct TTableGrid {
  uint32_t Cols = 0;
  std::vector<std::vector<TGridSlot>> Rows;
  // Every stored cell stands at its clipped address; none overlaps another
  // (false: cells that would overlap were put at the end of their row).
  bool Exact = true;
  // Some cell spans more than one position.
  bool Merged = false;
};
// The grid costs at most TableLayoutBudget(cells) in work and memory (rows,
// slots, fillers, spans carried from row to row): the declared grid is
// filled when that fits, else the cells' extent, else the cells are written
// row by row without fillers (Exact false). So the output of a table stays
// in proportion to its cells, whatever grid it declares.
TTableGrid LayOutTable(const TTableInfo& table, const std::vector<TCellInfo>& cells);
uint64_t TableLayoutBudget(size_t cells);

// ---- Blocks ----

// Writes blocks as HTML as their events arrive: paragraphs (<p>, <h1>-<h6>,
// links <a href> for web links only), tables (held until they end, then laid
// out by LayOutTable: <table>, <caption>, <tr>, <td>/<th> with rowspan and
// colspan, <td class="fill"> for fillers), notes (<aside class="footnote">
// in place), text boxes and comments (<aside>), captions and master pages
// (<div>), pictures (<img>), equations (<code class="equation">). With
// sections, <section> per section and its top-level headers and footers as
// <header> and <footer> (a footer held until its section ends).
class THtmlBlocks final : public TDocumentSink {
 public:
  struct TConfig {
    bool Sections = false;    // the HTML document; off for fragments
    bool OneLine = false;     // no line breaks in the markup (inside a pipe-table cell)
    bool InMarkdown = false;  // HTML blocks of the Markdown output (THtmlEscapes::InMarkdown)
  };
  // images: where pictures go (null: referred to by their names).
  THtmlBlocks(TByteSink& out, const TRenderOptions& options, TImageFiles* images, TConfig config);
  ~THtmlBlocks() override;

  void BeginSection() override;
  void EndSection() override;
  void BeginParagraph(const TParagraphInfo& info) override;
  void Text(const char16_t* units, size_t count) override;
  void BeginLink(std::string_view url) override;
  void EndLink() override;
  void EndParagraph() override;
  void BeginTable(const TTableInfo& table) override;
  void BeginCell(const TCellInfo& cell) override;
  void EndCell() override;
  void EndTable() override;
  void BeginContainer(const TContainerInfo& container) override;
  void EndContainer() override;
  void Image(std::string_view name, std::string_view mediaType) override;
  void Equation(std::u16string_view script) override;

  // Ends everything still open (after a failed load) and writes what is held.
  void CloseAll();
  // Structures open now.
  size_t Depth() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

// The picture reference both outputs use: the written file with images, the
// item's name otherwise.
std::string ImageReference(TImageFiles* images, std::string_view name, bool& written);

}  // namespace korvix
