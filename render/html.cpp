#include "render/html.h"

#include <algorithm>
#include <array>
#include <deque>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/limits.h"
#include "base/utf.h"
#include "render/images.h"
#include "render/markdown.h"

namespace korvix {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// ASCII units AppendHtmlText does not copy as they are.
constexpr std::array<bool, 128> MakeHtmlSpecial() {
  std::array<bool, 128> special{};
  for (int c = 0; c < 0x20; ++c) special[c] = c != '\t' && c != '\f';
  for (int c : {int{'&'}, int{'<'}, int{'>'}, int{'"'}, int{'\''}, 0x7F}) special[c] = true;
  return special;
}
constexpr std::array<bool, 128> kHtmlSpecial = MakeHtmlSpecial();

inline bool IsSurrogate(char16_t u) { return (u & 0xF800) == 0xD800; }

void AppendNumericReference(std::string& out, char32_t c) {
  out += "&#x";
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHex[c & 15];
    c >>= 4;
  } while (c != 0);
  while (n > 0) out += digits[--n];
  out += ';';
}

// The end of the run of units from i on that AppendHtmlText copies as they
// are (no surrogate, no special ASCII unit); eight units at a time where the
// machine has SSE2.
size_t PlainHtmlRun(const char16_t* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i surrogateMask = _mm_set1_epi16(static_cast<short>(0xF800));
  const __m128i surrogate = _mm_set1_epi16(static_cast<short>(0xD800));
  const __m128i below = _mm_set1_epi16(0x20);
  while (i + 8 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed compares: units from 0x8000 on are negative, so "< 0x20"
    // takes them too; they are told apart below by the surrogate test.
    const __m128i control =
        _mm_andnot_si128(_mm_cmplt_epi16(v, _mm_setzero_si128()), _mm_cmplt_epi16(v, below));
    __m128i special = _mm_or_si128(control, _mm_cmpeq_epi16(_mm_and_si128(v, surrogateMask), surrogate));
    for (const short c : {short{'&'}, short{'<'}, short{'>'}, short{'"'}, short{'\''}, short{0x7F}})
      special = _mm_or_si128(special, _mm_cmpeq_epi16(v, _mm_set1_epi16(c)));
    if (_mm_movemask_epi8(special) != 0) break;
    i += 8;
  }
#endif
  while (i < n && (p[i] >= 0x80 ? !IsSurrogate(p[i]) : !kHtmlSpecial[p[i]])) ++i;
  return i;
}

// Appends a run of units that holds no surrogate and no special unit.
void AppendPlain(std::string& out, const char16_t* units, size_t count) {
  const size_t at = out.size();
  out.resize(at + Utf8RunRoom(count));
  char* p = out.data() + at;
  Utf16ToUtf8Run(units, count, p, TUtf8Stops::None);
  out.resize(static_cast<size_t>(p - out.data()));
}

void AppendCodePoint(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, PutUtf8(cp, bytes));
}

// A cell's markup: its last block's line break is left out, so that the
// cell closes on the same line.
std::string_view WithoutLastNewLine(std::string_view html) {
  return !html.empty() && html.back() == '\n' ? html.substr(0, html.size() - 1) : html;
}

// The attributes of a table cell: its spans where more than one.
void AppendSpans(std::string& out, uint32_t rowSpan, uint32_t colSpan) {
  if (rowSpan > 1) out += " rowspan=\"" + std::to_string(rowSpan) + "\"";
  if (colSpan > 1) out += " colspan=\"" + std::to_string(colSpan) + "\"";
}

// A link target for an attribute: spaces and controls percent-encoded (a
// URL holds none), the rest escaped as attribute text.
void AppendHref(std::string& out, std::string_view url, THtmlEscapes escapes) {
  std::string encoded;
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    } else {
      encoded += ch;
    }
  }
  AppendHtmlText(out, encoded, escapes);
}

}  // namespace

void AppendHtmlText(std::string& out, std::u16string_view text, THtmlEscapes escapes) {
  const char16_t* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    if (escapes.InMarkdown) {
      while (j < n &&
             (p[j] >= 0x80 ? !IsSurrogate(p[j]) && (p[j] < 0x300 || (p[j] >= 0xAC00 && p[j] <= 0xD7A3) ||
                                                    !ChangedByNormalization(p[j]))
                           : !kHtmlSpecial[p[j]] && p[j] != '\t' && p[j] != '\f'))
        ++j;
    } else {
      j = PlainHtmlRun(p, i, n);
    }
    if (j > i) AppendPlain(out, p + i, j - i);
    if (j == n) break;
    const char16_t u = p[j];
    i = j + 1;
    switch (u) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&quot;";
        continue;
      case '\'':
        out += "&#39;";
        continue;
      case '\r':
        if (escapes.Paragraph) break;
        if (i < n && p[i] == '\n') ++i;
        [[fallthrough]];
      case '\n':
        if (escapes.Paragraph) {
          out += "<br>";
        } else if (escapes.InMarkdown) {
          out += "&#xA;";
        } else {
          out += '\n';
        }
        continue;
      case 0:
        AppendCodePoint(out, 0xFFFD);
        continue;
      default:
        break;
    }
    if (!IsSurrogate(u)) {
      AppendNumericReference(out, u);
    } else if (u <= 0xDBFF && i < n && p[i] >= 0xDC00 && p[i] <= 0xDFFF) {
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (p[i] - 0xDC00);
      if (escapes.InMarkdown && ChangedByNormalization(cp)) {
        AppendNumericReference(out, cp);
      } else {
        AppendCodePoint(out, cp);
      }
      ++i;
    } else {
      AppendCodePoint(out, 0xFFFD);
    }
  }
}

void AppendHtmlText(std::string& out, std::string_view utf8, THtmlEscapes escapes) {
  AppendHtmlText(out, Utf8ToUtf16(utf8), escapes);
}

bool IsWebLink(std::string_view url) {
  const auto startsNoCase = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i]) return false;
    }
    return true;
  };
  return startsNoCase("http://") || startsNoCase("https://") || startsNoCase("mailto:");
}

// ---- Table grid ----

namespace {

struct TPlaced {
  uint32_t row, col, rowSpan, colSpan, index;
};

}  // namespace

uint64_t TableLayoutBudget(size_t cells) { return 16 * static_cast<uint64_t>(cells) + 256; }

namespace {

// Places the cells (sorted by row, then column) on a grid of rows x width;
// nullopt when that takes more than budget.
std::optional<TTableGrid> Place(const std::vector<TPlaced>& cells, uint64_t rows, uint64_t width,
                                uint64_t budget) {
  if (rows > budget) return std::nullopt;
  struct TActive {
    uint64_t colStart, colEnd, rowEnd;
  };
  TTableGrid grid;
  grid.Cols = static_cast<uint32_t>(width);
  grid.Rows.resize(rows);
  std::vector<TActive> active, next;
  std::vector<TGridSlot> overflow;
  uint64_t work = 0;
  size_t p = 0;
  for (uint64_t r = 0; r < rows; ++r) {
    std::erase_if(active, [&](const TActive& a) { return a.rowEnd <= r; });
    std::vector<TGridSlot>& slots = grid.Rows[r];
    next.clear();
    overflow.clear();
    uint64_t cursor = 0;
    size_t a = 0;
    const auto fillTo = [&](uint64_t end) {
      if (end > cursor)
        slots.push_back(
            {TGridSlot::kFiller, static_cast<uint32_t>(cursor), 1, static_cast<uint32_t>(end - cursor)});
    };
    for (; p < cells.size() && cells[p].row == r; ++p) {
      const TPlaced& c = cells[p];
      while (a < active.size() && active[a].colEnd <= c.col) {
        fillTo(active[a].colStart);
        cursor = std::max(cursor, active[a].colEnd);
        ++a;
      }
      if ((a < active.size() && active[a].colStart <= c.col) || c.col < cursor) {
        overflow.push_back({c.index, c.col, 1, 1});
        continue;
      }
      fillTo(c.col);
      const uint64_t limit = a < active.size() ? active[a].colStart : width;
      const uint32_t colSpan = static_cast<uint32_t>(std::min<uint64_t>(c.colSpan, limit - c.col));
      slots.push_back({c.index, c.col, c.rowSpan, colSpan});
      if (c.rowSpan > 1 || colSpan > 1) grid.Merged = true;
      cursor = c.col + colSpan;
      if (c.rowSpan > 1) next.push_back({c.col, cursor, r + c.rowSpan});
    }
    for (; a < active.size(); ++a) {
      fillTo(active[a].colStart);
      cursor = std::max(cursor, active[a].colEnd);
    }
    fillTo(width);
    if (!overflow.empty()) {
      grid.Exact = false;
      slots.insert(slots.end(), overflow.begin(), overflow.end());
    }
    if (!next.empty()) {
      const size_t middle = active.size();
      active.insert(active.end(), next.begin(), next.end());
      std::inplace_merge(active.begin(), active.begin() + static_cast<ptrdiff_t>(middle), active.end(),
                         [](const TActive& x, const TActive& y) { return x.colStart < y.colStart; });
    }
    work += 1 + slots.size() + active.size();
    if (work > budget) return std::nullopt;
  }
  return grid;
}

}  // namespace

TTableGrid LayOutTable(const TTableInfo& table, const std::vector<TCellInfo>& cells) {
  const uint64_t maxRows = table.Rows > 0 ? table.Rows : UINT32_MAX;
  const uint64_t maxCols = table.Cols > 0 ? table.Cols : UINT32_MAX;
  std::vector<TPlaced> placed;
  placed.reserve(cells.size());
  uint64_t usedRows = 0, usedCols = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    const TCellInfo& c = cells[i];
    TPlaced p;
    p.row = static_cast<uint32_t>(std::min<uint64_t>(c.Row, maxRows - 1));
    p.col = static_cast<uint32_t>(std::min<uint64_t>(c.Col, maxCols - 1));
    p.rowSpan = static_cast<uint32_t>(std::clamp<uint64_t>(c.RowSpan, 1, maxRows - p.row));
    p.colSpan = static_cast<uint32_t>(std::clamp<uint64_t>(c.ColSpan, 1, maxCols - p.col));
    p.index = static_cast<uint32_t>(i);
    usedRows = std::max<uint64_t>(usedRows, uint64_t{p.row} + p.rowSpan);
    usedCols = std::max<uint64_t>(usedCols, uint64_t{p.col} + p.colSpan);
    placed.push_back(p);
  }
  std::stable_sort(placed.begin(), placed.end(), [](const TPlaced& x, const TPlaced& y) {
    return x.row != y.row ? x.row < y.row : x.col < y.col;
  });
  const uint64_t budget = TableLayoutBudget(cells.size());
  if (cells.empty()) return {};
  if (table.Rows > 0 && table.Cols > 0) {
    if (auto grid = Place(placed, table.Rows, table.Cols, budget)) return std::move(*grid);
  }
  if (auto grid = Place(placed, usedRows, usedCols, budget)) return std::move(*grid);
  // Out of proportion to the cells (a few cells far apart on a huge grid):
  // each row that holds cells, their spans as stored, nothing filled.
  TTableGrid grid;
  grid.Exact = false;
  grid.Cols = static_cast<uint32_t>(std::min<uint64_t>(usedCols, UINT32_MAX));
  for (size_t i = 0; i < placed.size(); ++i) {
    if (i == 0 || placed[i].row != placed[i - 1].row) grid.Rows.emplace_back();
    const TPlaced& c = placed[i];
    grid.Rows.back().push_back({c.index, c.col, c.rowSpan, c.colSpan});
    if (c.rowSpan > 1 || c.colSpan > 1) grid.Merged = true;
  }
  return grid;
}

std::string ImageReference(TImageFiles* images, std::string_view name, bool& written) {
  written = false;
  if (images) {
    if (std::optional<std::string> path = images->Store(name)) {
      written = true;
      return PathToUrl(*path);
    }
  }
  return PathToUrl(name);
}

// ---- Blocks ----

struct THtmlBlocks::TImpl {
  enum class TFrame : uint8_t { Paragraph, Link, Table, FlatTable, Cell, FlatCell, Caption, Container };
  struct TOpen {
    TFrame frame;
    const char* close;   // markup that ends it, or null
    std::string* saved;  // where the markup went before it began, when it moved
  };
  struct TTable {
    TTableInfo info;
    std::string* parent;
    std::string caption;
    std::vector<TCellInfo> cells;
    std::deque<std::string> html;
  };

  TImpl(TByteSink& sink, const TRenderOptions& options, TImageFiles* images, TConfig config)
      : sink(sink), headersFooters(options.HeadersFooters), images(images), config(config) {}

  TByteSink& sink;
  const bool headersFooters;
  TImageFiles* images;
  const TConfig config;
  std::string top;     // what is ready for the sink
  std::string footer;  // the footers of the section, written at its end
  std::string* out = &top;
  std::vector<TOpen> open;
  std::vector<std::unique_ptr<TTable>> tables;
  size_t skip = 0;         // containers left out (headers and footers when not wanted), nested
  size_t headerCells = 0;  // header cells open
  bool inSection = false;
  TSurrogateCarry carry;

  void NewLine() {
    if (!config.OneLine) *out += '\n';
  }
  void Flush() {
    if (out != &top || !tables.empty() || top.empty()) return;
    sink.Write(top);
    top.clear();
  }
  void FlushIfLarge() {
    if (top.size() >= (size_t{64} << 10)) Flush();
  }
  void EndText() {
    carry.Flush([&](std::u16string_view units) { AppendHtmlText(*out, units, TextEscapes()); });
  }
  TOpen Pop() {
    TOpen top = open.back();
    open.pop_back();
    return top;
  }
  THtmlEscapes TextEscapes() const { return {.Paragraph = true, .InMarkdown = config.InMarkdown}; }
  THtmlEscapes PlainEscapes() const { return {.Paragraph = false, .InMarkdown = config.InMarkdown}; }
  bool AtSectionLevel() const { return config.Sections && inSection && open.empty(); }
  // Inside a caption (of the innermost table or cell that holds it).
  bool InCaption() const {
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
      if (it->frame == TFrame::Caption) return true;
      if (it->frame == TFrame::Cell || it->frame == TFrame::FlatCell) return false;
    }
    return false;
  }

  void AssembleTable(const TTable& table, std::string& html) {
    html += "<table>";
    NewLineTo(html);
    if (!table.caption.empty()) {
      html += "<caption>";
      html += WithoutLastNewLine(table.caption);
      html += "</caption>";
      NewLineTo(html);
    }
    const TTableGrid grid = LayOutTable(table.info, table.cells);
    for (const std::vector<TGridSlot>& row : grid.Rows) {
      html += "<tr>";
      for (const TGridSlot& slot : row) {
        if (slot.Cell == TGridSlot::kFiller) {
          html += "<td class=\"fill\"";
          AppendSpans(html, 1, slot.ColSpan);
          html += "></td>";
          continue;
        }
        const bool header = table.cells[slot.Cell].Header;
        html += header ? "<th" : "<td";
        AppendSpans(html, slot.RowSpan, slot.ColSpan);
        html += '>';
        html += WithoutLastNewLine(table.html[slot.Cell]);
        html += header ? "</th>" : "</td>";
      }
      html += "</tr>";
      NewLineTo(html);
    }
    html += "</table>";
    NewLineTo(html);
  }
  void NewLineTo(std::string& s) const {
    if (!config.OneLine) s += '\n';
  }
};

THtmlBlocks::THtmlBlocks(TByteSink& out, const TRenderOptions& options, TImageFiles* images, TConfig config)
    : impl_(std::make_unique<TImpl>(out, options, images, config)) {}

THtmlBlocks::~THtmlBlocks() = default;

size_t THtmlBlocks::Depth() const { return impl_->open.size(); }

void THtmlBlocks::BeginSection() {
  TImpl& m = *impl_;
  m.inSection = true;
  if (!m.config.Sections) return;
  *m.out += "<section>";
  m.NewLine();
}

void THtmlBlocks::EndSection() {
  TImpl& m = *impl_;
  m.inSection = false;
  if (!m.config.Sections) return;
  *m.out += m.footer;
  m.footer.clear();
  *m.out += "</section>";
  m.NewLine();
  m.Flush();
}

void THtmlBlocks::BeginParagraph(const TParagraphInfo& info) {
  TImpl& m = *impl_;
  if (m.skip) return;
  static constexpr const char* kOpen[] = {"<p>", "<h1>", "<h2>", "<h3>", "<h4>", "<h5>", "<h6>"};
  static constexpr const char* kClose[] = {"</p>", "</h1>", "</h2>", "</h3>", "</h4>", "</h5>", "</h6>"};
  // A header cell holds no heading.
  const int level = m.headerCells > 0 ? 0 : std::clamp(info.Heading, 0, 6);
  *m.out += kOpen[level];
  m.open.push_back({TImpl::TFrame::Paragraph, kClose[level], nullptr});
}

void THtmlBlocks::Text(const char16_t* units, size_t count) {
  TImpl& m = *impl_;
  if (m.skip) return;
  m.carry.Feed(units, count,
               [&](std::u16string_view piece) { AppendHtmlText(*m.out, piece, m.TextEscapes()); });
  if (m.out == &m.top && m.tables.empty()) m.FlushIfLarge();
}

void THtmlBlocks::BeginLink(std::string_view url) {
  TImpl& m = *impl_;
  if (m.skip) return;
  m.EndText();
  const bool web = IsWebLink(url);
  if (web) {
    *m.out += "<a href=\"";
    AppendHref(*m.out, url, m.PlainEscapes());
    *m.out += "\">";
  }
  m.open.push_back({TImpl::TFrame::Link, web ? "</a>" : nullptr, nullptr});
}

void THtmlBlocks::EndLink() {
  TImpl& m = *impl_;
  if (m.skip || m.open.empty() || m.open.back().frame != TImpl::TFrame::Link) return;
  m.EndText();
  if (const char* close = m.Pop().close) *m.out += close;
}

void THtmlBlocks::EndParagraph() {
  TImpl& m = *impl_;
  if (m.skip) return;
  if (!m.open.empty() && m.open.back().frame == TImpl::TFrame::Link) EndLink();
  if (m.open.empty() || m.open.back().frame != TImpl::TFrame::Paragraph) return;
  m.EndText();
  *m.out += m.Pop().close;
  m.NewLine();
  m.FlushIfLarge();
}

void THtmlBlocks::BeginTable(const TTableInfo& table) {
  TImpl& m = *impl_;
  if (m.skip) return;
  // Tables nested past the nesting bound give their cells' blocks in place
  // (each level copies what it holds once more when it ends), and so does a
  // table in a caption, which cannot hold one.
  if (m.tables.size() >= static_cast<size_t>(kMaxNestingDepth) || m.InCaption()) {
    m.open.push_back({TImpl::TFrame::FlatTable, nullptr, nullptr});
    return;
  }
  auto held = std::make_unique<TImpl::TTable>();
  held->info = table;
  held->parent = m.out;
  m.tables.push_back(std::move(held));
  m.open.push_back({TImpl::TFrame::Table, nullptr, nullptr});
}

void THtmlBlocks::BeginCell(const TCellInfo& cell) {
  TImpl& m = *impl_;
  if (m.skip || m.open.empty()) return;
  if (m.open.back().frame == TImpl::TFrame::FlatTable) {
    m.open.push_back({TImpl::TFrame::FlatCell, nullptr, nullptr});
    return;
  }
  if (m.open.back().frame != TImpl::TFrame::Table) return;
  TImpl::TTable& table = *m.tables.back();
  table.cells.push_back(cell);
  m.out = &table.html.emplace_back();
  m.open.push_back({TImpl::TFrame::Cell, cell.Header ? "th" : nullptr, nullptr});
  if (cell.Header) ++m.headerCells;
}

void THtmlBlocks::EndCell() {
  TImpl& m = *impl_;
  if (m.skip || m.open.empty()) return;
  const TImpl::TFrame frame = m.open.back().frame;
  if (frame != TImpl::TFrame::Cell && frame != TImpl::TFrame::FlatCell) return;
  if (m.Pop().close) --m.headerCells;
  if (frame == TImpl::TFrame::Cell) m.out = m.tables.back()->parent;
}

void THtmlBlocks::EndTable() {
  TImpl& m = *impl_;
  if (m.skip || m.open.empty()) return;
  const TImpl::TFrame frame = m.open.back().frame;
  if (frame != TImpl::TFrame::Table && frame != TImpl::TFrame::FlatTable) return;
  m.Pop();
  if (frame == TImpl::TFrame::FlatTable) return;
  std::unique_ptr<TImpl::TTable> table = std::move(m.tables.back());
  m.tables.pop_back();
  m.out = table->parent;
  m.AssembleTable(*table, *m.out);
  m.Flush();
}

void THtmlBlocks::BeginContainer(const TContainerInfo& container) {
  TImpl& m = *impl_;
  if (m.skip) {
    ++m.skip;
    return;
  }
  const TContainerKind kind = container.Kind;
  if (!m.headersFooters && (kind == TContainerKind::Header || kind == TContainerKind::Footer ||
                            kind == TContainerKind::MasterPage)) {
    m.skip = 1;
    return;
  }
  if (kind == TContainerKind::Caption && !m.open.empty() && m.open.back().frame == TImpl::TFrame::Table) {
    m.open.push_back({TImpl::TFrame::Caption, nullptr, m.out});
    m.out = &m.tables.back()->caption;
    return;
  }
  std::string* saved = nullptr;
  const char* close = "</div>";
  switch (kind) {
    case TContainerKind::Footnote:
    case TContainerKind::Endnote:
    case TContainerKind::TextBox:
    case TContainerKind::Comment: {
      static constexpr const char* kClass[] = {"", "", "footnote", "endnote", "textbox", "comment"};
      const bool aside = m.headerCells == 0;
      *m.out += aside ? "<aside class=\"" : "<div class=\"";
      *m.out += kClass[static_cast<int>(kind)];
      *m.out += '"';
      if (container.Number > 0 && (kind == TContainerKind::Footnote || kind == TContainerKind::Endnote))
        *m.out += " data-number=\"" + std::to_string(container.Number) + "\"";
      *m.out += '>';
      close = aside ? "</aside>" : "</div>";
      break;
    }
    case TContainerKind::Header:
      if (m.AtSectionLevel()) {
        *m.out += "<header>";
        close = "</header>";
      } else {
        *m.out += "<div class=\"header\">";
      }
      break;
    case TContainerKind::Footer:
      if (m.AtSectionLevel()) {
        saved = m.out;
        m.out = &m.footer;
        *m.out += "<footer>";
        close = "</footer>";
      } else {
        *m.out += "<div class=\"footer\">";
      }
      break;
    case TContainerKind::Caption:
      *m.out += "<div class=\"caption\">";
      break;
    case TContainerKind::MasterPage:
      *m.out += "<div class=\"masterpage\">";
      break;
  }
  m.NewLine();
  m.open.push_back({TImpl::TFrame::Container, close, saved});
}

void THtmlBlocks::EndContainer() {
  TImpl& m = *impl_;
  if (m.skip) {
    --m.skip;
    return;
  }
  if (m.open.empty()) return;
  const TImpl::TFrame frame = m.open.back().frame;
  if (frame != TImpl::TFrame::Container && frame != TImpl::TFrame::Caption) return;
  const TImpl::TOpen top = m.Pop();
  if (top.close) {
    *m.out += top.close;
    m.NewLine();
  }
  if (top.saved) m.out = top.saved;
  m.FlushIfLarge();
}

void THtmlBlocks::Image(std::string_view name, std::string_view) {
  TImpl& m = *impl_;
  if (m.skip) return;
  bool written = false;
  const std::string src = ImageReference(m.images, name, written);
  *m.out += "<img src=\"";
  AppendHtmlText(*m.out, src, m.PlainEscapes());
  *m.out += written ? "\" alt=\"\">" : "\" alt=\"image\">";
  m.NewLine();
}

void THtmlBlocks::Equation(std::u16string_view script) {
  TImpl& m = *impl_;
  if (m.skip) return;
  *m.out += "<code class=\"equation\">";
  AppendHtmlText(*m.out, script, m.PlainEscapes());
  *m.out += "</code>";
  m.NewLine();
}

void THtmlBlocks::CloseAll() {
  TImpl& m = *impl_;
  m.skip = 0;
  while (!m.open.empty()) {
    switch (m.open.back().frame) {
      case TImpl::TFrame::Paragraph:
        EndParagraph();
        break;
      case TImpl::TFrame::Link:
        EndLink();
        break;
      case TImpl::TFrame::Table:
      case TImpl::TFrame::FlatTable:
        EndTable();
        break;
      case TImpl::TFrame::Cell:
      case TImpl::TFrame::FlatCell:
        EndCell();
        break;
      case TImpl::TFrame::Caption:
      case TImpl::TFrame::Container:
        EndContainer();
        break;
    }
  }
  if (m.inSection) EndSection();
  m.Flush();
}

// ---- The HTML document ----

namespace {

constexpr const char* kStyle =
    "body{font-family:sans-serif;line-height:1.5;max-width:60em;margin:2em auto;padding:0 1em}\n"
    "p,h1,h2,h3,h4,h5,h6{white-space:pre-wrap}\n"
    "table{border-collapse:collapse;margin:1em 0}\n"
    "td,th{border:1px solid #888;padding:.2em .5em;vertical-align:top}\n"
    "th{background:#eee}\n"
    "td>p,th>p{margin:0}\n"
    "td.fill{border-style:dotted}\n"
    "caption{font-weight:bold;padding:.3em}\n"
    "aside{border-left:3px solid #ccc;color:#444;margin:.5em 0;padding:0 1em}\n"
    "aside[data-number]::before{content:attr(data-number) \")\";float:left;margin:.3em .5em 0 "
    "0;font-size:.8em}\n"
    "header,footer{color:#666;font-size:.9em}\n"
    "header{border-bottom:1px solid #ddd}\n"
    "footer{border-top:1px solid #ddd}\n"
    "section+section{border-top:2px solid #aaa;margin-top:2em}\n"
    "code.equation{display:block;white-space:pre-wrap;margin:.5em 0}\n"
    "img{display:block;max-width:100%}\n";

class THtmlRenderer final : public TRenderer {
 public:
  THtmlRenderer(TByteSink& out, const TRenderOptions& options)
      : out_(out),
        images_(options.ImagesDir.empty() || !options.Items
                    ? nullptr
                    : std::make_unique<TImageFiles>(options.ImagesDir, *options.Items)),
        blocks_(out, options, images_.get(), {.Sections = true, .OneLine = false}) {}

  void Metadata(const TMetadata& metadata) override { metadata_ = metadata; }
  void BeginSection() override {
    Head();
    blocks_.BeginSection();
  }
  void EndSection() override { blocks_.EndSection(); }
  void BeginParagraph(const TParagraphInfo& info) override {
    Head();
    blocks_.BeginParagraph(info);
  }
  void Text(const char16_t* units, size_t count) override { blocks_.Text(units, count); }
  void BeginLink(std::string_view url) override { blocks_.BeginLink(url); }
  void EndLink() override { blocks_.EndLink(); }
  void EndParagraph() override { blocks_.EndParagraph(); }
  void BeginTable(const TTableInfo& table) override {
    Head();
    blocks_.BeginTable(table);
  }
  void BeginCell(const TCellInfo& cell) override { blocks_.BeginCell(cell); }
  void EndCell() override { blocks_.EndCell(); }
  void EndTable() override { blocks_.EndTable(); }
  void BeginContainer(const TContainerInfo& container) override {
    Head();
    blocks_.BeginContainer(container);
  }
  void EndContainer() override { blocks_.EndContainer(); }
  void Image(std::string_view name, std::string_view mediaType) override {
    Head();
    blocks_.Image(name, mediaType);
  }
  void Equation(std::u16string_view script) override {
    Head();
    blocks_.Equation(script);
  }
  void Finish() override { End(); }
  void Abort(std::string_view) override { End(); }

 private:
  void Head() {
    if (head_) return;
    head_ = true;
    std::string head =
        "<!DOCTYPE html>\n<html lang=\"ko\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src * data:; "
        "style-src 'unsafe-inline'\">\n<title>";
    AppendHtmlText(head, metadata_.Title && !metadata_.Title->empty() ? *metadata_.Title : "Document");
    head += "</title>\n";
    const auto meta = [&](const char* name, const std::optional<std::string>& value) {
      if (!value || value->empty()) return;
      head += "<meta name=\"";
      head += name;
      head += "\" content=\"";
      AppendHtmlText(head, *value);
      head += "\">\n";
    };
    meta("author", metadata_.Author);
    meta("description", metadata_.Subject);
    meta("keywords", metadata_.Keywords);
    head += "<style>\n";
    head += kStyle;
    head += "</style>\n</head>\n<body>\n";
    out_.Write(head);
  }
  void End() {
    if (ended_) return;
    ended_ = true;
    Head();
    blocks_.CloseAll();
    out_.Write("</body>\n</html>\n");
  }

  TByteSink& out_;
  std::unique_ptr<TImageFiles> images_;
  THtmlBlocks blocks_;
  TMetadata metadata_;
  bool head_ = false;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<TRenderer> MakeHtmlRenderer(TByteSink& out, const TRenderOptions& options) {
  return std::make_unique<THtmlRenderer>(out, options);
}

}  // namespace korvix
