#include "render/markdown.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <memory>
#include <vector>

#include "base/utf.h"
#include "render/html.h"
#include "render/images.h"
#include "render/render.h"

namespace korvix {

// ---- Text ----

namespace {

constexpr uint32_t kEnd = 0x110000;    // Resolve: nothing follows on the line
constexpr uint32_t kSolid = 0x110001;  // Resolve: markup follows

inline bool IsSurrogate(char16_t u) { return (u & 0xF800) == 0xD800; }
inline bool IsDigit(uint32_t c) { return c >= '0' && c <= '9'; }
inline bool IsAlnum(uint32_t c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline uint8_t Lower(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A' + 'a');
  return c < 0x80 ? static_cast<uint8_t>(c) : 0;
}
// Units a plain run may hold: most of Unicode, but no surrogate, C1
// control, U+FEFF or character that normalization changes.
inline bool IsPlainWide(char16_t u) {
  if (u < 0x300) return u >= 0xA0;
  if (u >= 0xAC00 && u <= 0xD7A3) return true;  // Hangul syllables
  return (u & 0xF800) != 0xD800 && u != 0xFEFF && !ChangedByNormalization(u);
}

// What PlainRun makes of each UTF-16 unit: copied as it is; a digit (plain
// but at a line's start); a space, ":", "." or ")" (plain depending on the
// units around); anything else the escaper looks at.
enum : uint8_t { kPlainUnit, kDigitUnit, kSpaceUnit, kColonUnit, kDotUnit, kSpecialUnit };

const uint8_t* UnitKinds() {
  static const std::vector<uint8_t> kinds = [] {
    std::vector<uint8_t> k(65536, kSpecialUnit);
    for (uint32_t u = 0; u < 65536; ++u) {
      const auto c = static_cast<char16_t>(u);
      if (u < 0x80) {
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
            std::string_view("!\"\'(,/;?^{}%").find(static_cast<char>(u)) != std::string_view::npos)
          k[u] = kPlainUnit;
        if (u >= '0' && u <= '9') k[u] = kDigitUnit;
        if (u == ' ') k[u] = kSpaceUnit;
        if (u == ':') k[u] = kColonUnit;
        if (u == '.' || u == ')') k[u] = kDotUnit;
      } else if (IsPlainWide(c)) {
        k[u] = kPlainUnit;
      }
    }
    return k;
  }();
  return kinds.data();
}

}  // namespace

// Bytes gathered on the stack and appended to the output in blocks.
class TMarkdownText::TWriter {
 public:
  explicit TWriter(std::string& out) : out_(out) {}
  ~TWriter() { Flush(); }
  TWriter(const TWriter&) = delete;
  TWriter& operator=(const TWriter&) = delete;

  // Room for n more bytes (n <= kRoom).
  char*& Room(size_t n) {
    if (static_cast<size_t>(buffer_ + sizeof buffer_ - p_) < n) Flush();
    return p_;
  }
  void Add(char c) { *Room(1)++ = c; }
  void Add(std::string_view s) {
    if (s.size() > kRoom) {
      Flush();
      out_ += s;
      return;
    }
    char*& p = Room(s.size());
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  void Escaped(char c) {
    char*& p = Room(2);
    *p++ = '\\';
    *p++ = c;
  }
  void Reference(uint32_t c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    char digits[8];
    int n = 0;
    do {
      digits[n++] = kHex[c & 15];
      c >>= 4;
    } while (c != 0);
    char*& p = Room(12);
    *p++ = '&';
    *p++ = '#';
    *p++ = 'x';
    while (n > 0) *p++ = digits[--n];
    *p++ = ';';
  }
  void Put(char32_t cp) {
    char*& p = Room(4);
    p += PutUtf8(cp, p);
  }
  // Units holding no surrogate, converted.
  void Convert(const char16_t* units, size_t count) {
    while (count > 0) {
      const size_t n = std::min(count, kRun);
      char*& p = Room(Utf8RunRoom(n));
      Utf16ToUtf8Run(units, n, p, TUtf8Stops::None);
      units += n;
      count -= n;
    }
  }

 private:
  static constexpr size_t kRun = 1024;
  static constexpr size_t kRoom = Utf8RunRoom(kRun);
  void Flush() {
    out_.append(buffer_, static_cast<size_t>(p_ - buffer_));
    p_ = buffer_;
  }
  std::string& out_;
  char buffer_[kRoom + 64];
  char* p_ = buffer_;
};

void TMarkdownText::Begin(std::string* out, const std::string* prefix, TMdPlace place) {
  out_ = out;
  prefix_ = prefix;
  place_ = place;
  lineStart_ = true;
  digits_ = false;
  rawSpace_ = false;
  pending_ = 0;
  recent_ = 0;
}

void TMarkdownText::Resolve(TWriter& w, uint32_t next) {
  const char16_t unit = pending_;
  if (unit == 0) return;
  pending_ = 0;
  lineStart_ = false;
  digits_ = false;
  rawSpace_ = false;
  switch (unit) {
    case ' ':
      if (next == kEnd || next == '\n') {
        w.Add("&#32;");
      } else {
        w.Add(' ');
        rawSpace_ = true;
      }
      return;
    case '\n':
      if (next == kEnd) {
        w.Add("&#10;");
      } else {
        w.Add("\\\n");
        w.Add(*prefix_);
        lineStart_ = true;
      }
      return;
    default:  // ':'
      if (IsAlnum(next) || next == '_' || next == '+' || next == '-' || next == '/') {
        w.Escaped(':');
      } else {
        w.Add(':');
      }
      return;
  }
}

// The length of the run from units[i] on that needs nothing but conversion:
// letters, most punctuation, Hangul and most of Unicode; digits unless the
// line began with them; a space between two such units; "." not after
// "www"; ":" before what cannot continue a scheme or shortcode.
// Whether the eight units at p (with one before and one after them) are all
// Hangul syllables, CJK ideographs, ASCII letters, "(" and ",", digits and
// ")" where they need no look at the line (digitsFast), or single spaces
// between such units: the bulk of most text, passed eight at a time.
#if defined(__SSE2__)
inline bool PlainBlock(const char16_t* p, bool digitsFast) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1));
  const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  const __m128i zero = _mm_setzero_si128();
  const auto within = [&](__m128i x, int first, int count) {
    return _mm_cmpeq_epi16(_mm_subs_epu16(_mm_sub_epi16(x, _mm_set1_epi16(static_cast<short>(first))),
                                          _mm_set1_epi16(static_cast<short>(count - 1))),
                           zero);
  };
  const auto is = [&](__m128i x, char c) { return _mm_cmpeq_epi16(x, _mm_set1_epi16(c)); };
  __m128i plain = _mm_or_si128(within(v, 0xAC00, 0xD7A4 - 0xAC00), within(v, 0x4E00, 0xA000 - 0x4E00));
  plain = _mm_or_si128(plain, within(_mm_or_si128(v, _mm_set1_epi16(0x20)), 'a', 26));
  plain = _mm_or_si128(plain, _mm_or_si128(is(v, '('), is(v, ',')));
  if (digitsFast) plain = _mm_or_si128(plain, _mm_or_si128(within(v, '0', 10), is(v, ')')));
  const __m128i single = _mm_andnot_si128(
      _mm_or_si128(is(before, ' '), _mm_or_si128(is(after, ' '), is(after, '\n'))), is(v, ' '));
  return _mm_movemask_epi8(_mm_or_si128(plain, single)) == 0xFFFF;
}
#endif

size_t TMarkdownText::PlainRun(const char16_t* units, size_t i, size_t n) const {
  const uint8_t* kinds = UnitKinds();
  const bool digitsFast = !lineStart_ && !digits_;
  size_t j = i;
  size_t nextBlock = i + 1;  // where eight units at once are tried next
  for (; j < n; ++j) {
#if defined(__SSE2__)
    if (j >= nextBlock && j + 9 <= n) {
      if (PlainBlock(units + j, digitsFast)) {
        j += 7;
        continue;
      }
      nextBlock = j + 8;
    }
#endif
    const uint8_t kind = kinds[units[j]];
    if (kind == kPlainUnit) continue;
    if (kind == kDigitUnit) {
      if (digitsFast) continue;
      break;
    }
    if (kind == kSpecialUnit) break;
    const bool after = j > i || (!lineStart_ && !rawSpace_ && !digits_);
    if (!after || j + 1 >= n) break;
    const char16_t next = units[j + 1];
    if (kind == kSpaceUnit) {
      if ((j > i && units[j - 1] == ' ') || next == ' ' || next == '\n') break;
    } else if (kind == kColonUnit) {
      if (IsAlnum(next) || next == '_' || next == '+' || next == '-' || next == '/') break;
    } else {  // "." or ")"
      if (j < i + 3) break;
      if (units[j] == '.' && Lower(units[j - 1]) == 'w' && Lower(units[j - 2]) == 'w' &&
          Lower(units[j - 3]) == 'w')
        break;
    }
  }
  return j - i;
}

void TMarkdownText::Feed(std::u16string_view text) {
  TWriter w(*out_);
  const char16_t* units = text.data();
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (pending_ != 0) Resolve(w, units[i]);
    if (const size_t run = PlainRun(units, i, n); run > 0) {
      w.Convert(units + i, run);
      i += run;
      lineStart_ = false;
      digits_ = false;
      rawSpace_ = units[i - 1] == ' ';
      continue;
    }
    const char16_t u = units[i];
    const bool wasLineStart = lineStart_;
    const bool wasDigits = digits_;
    ++i;
    switch (u) {
      case ' ':
        if (lineStart_ || rawSpace_) {
          w.Add("&#32;");
          break;
        }
        pending_ = u;
        continue;
      case '\n':
        if (place_ == TMdPlace::Paragraph) {
          pending_ = u;
          continue;
        }
        if (place_ == TMdPlace::Heading) {
          w.Add("&#10;");
          break;
        }
        w.Add("<br>");
        lineStart_ = true;
        digits_ = false;
        rawSpace_ = false;
        continue;
      case ':':
        pending_ = u;
        continue;
      case 0:
        w.Put(0xFFFD);
        break;
      case '\\':
      case '`':
      case '*':
      case '_':
      case '[':
      case ']':
      case '<':
      case '>':
      case '&':
      case '|':
      case '~':
      case '$':
      case '@':
        w.Escaped(static_cast<char>(u));
        break;
      case '#':
        if (wasLineStart || place_ == TMdPlace::Heading) {
          w.Escaped('#');
        } else {
          w.Add('#');
        }
        break;
      case '-':
      case '+':
      case '=':
        if (wasLineStart) {
          w.Escaped(static_cast<char>(u));
        } else {
          w.Add(static_cast<char>(u));
        }
        break;
      case '.': {
        // The three units before this one, from this piece or the last.
        const auto before = [&](size_t k) -> uint8_t {
          const size_t at = i - 1;
          return at >= k ? Lower(units[at - k]) : static_cast<uint8_t>(recent_ >> (8 * (k - at - 1)));
        };
        const bool www = before(1) == 'w' && before(2) == 'w' && before(3) == 'w';
        if (wasDigits || www) {
          w.Escaped('.');
        } else {
          w.Add('.');
        }
        break;
      }
      case ')':
        if (wasDigits) {
          w.Escaped(')');
        } else {
          w.Add(')');
        }
        break;
      default:
        if (IsDigit(u)) {
          w.Add(static_cast<char>(u));
        } else if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0) || u == 0xFEFF ||
                   (!IsSurrogate(u) && ChangedByNormalization(u))) {
          w.Reference(u);
        } else if (u >= 0xD800 && u <= 0xDBFF && i < n && units[i] >= 0xDC00 && units[i] <= 0xDFFF) {
          const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i] - 0xDC00);
          if (ChangedByNormalization(cp)) {
            w.Reference(cp);
          } else {
            w.Put(cp);
          }
          ++i;
        } else if (IsSurrogate(u)) {
          w.Put(0xFFFD);
        } else {
          w.Put(u);
        }
        break;
    }
    lineStart_ = false;
    rawSpace_ = false;
    digits_ = IsDigit(u) && (wasLineStart || wasDigits);
  }
  for (size_t k = n > 3 ? n - 3 : 0; k < n; ++k) recent_ = (recent_ << 8 | Lower(units[k])) & 0xFFFFFF;
}

void TMarkdownText::Markup(std::string_view markup, bool solid) {
  {
    TWriter w(*out_);
    Resolve(w, solid ? kSolid : kEnd);
  }
  *out_ += markup;
  lineStart_ = false;
  digits_ = false;
  rawSpace_ = false;
  recent_ = 0;
}

void TMarkdownText::End() {
  TWriter w(*out_);
  Resolve(w, kEnd);
}

// ---- The renderer ----

namespace {

const std::string kNoPrefix;

// A link or picture target in Markdown, to be written between < and >:
// spaces, controls and "`" (a code span would take precedence) percent-
// encoded; what the brackets, references and pipe-table cells would read as
// markup backslash-escaped. (pandoc's GFM reader leaves numeric
// references after a link undecoded when its plain destination holds a
// domain name; between angle brackets it does not.)
std::string MdUrl(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c == '`') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (ch == '<' || ch == '>' || ch == '\\' || ch == '&' || ch == '|') {
      out += '\\';
      out += ch;
    } else {
      out += ch;
    }
  }
  return out;
}

// An equation as an inline code span (one line: line ends become spaces), or
// between dollars; "|" escaped in a pipe-table cell.
std::string MdEquation(std::u16string_view script, bool dollars, bool cell) {
  std::string text = Utf16ToUtf8(script);
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
    if (c == '\0') c = ' ';
  }
  std::string body;
  if (dollars) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    text = text.substr(first, text.find_last_not_of(' ') - first + 1);
    body = "$";
    for (const char c : text) {
      if (c == '$' || (cell && c == '|')) body += '\\';
      body += c;
    }
    return body + "$";
  }
  if (text.empty()) return {};
  size_t longest = 0, run = 0;
  for (const char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(longest + 1, '`');
  const bool allSpaces = text.find_first_not_of(' ') == std::string::npos;
  const bool pad =
      !allSpaces && (text.front() == '`' || text.back() == '`' || text.front() == ' ' || text.back() == ' ');
  body = fence + (pad ? " " : "");
  for (const char c : text) {
    if (cell && c == '|') body += '\\';
    body += c;
  }
  return body + (pad ? " " : "") + fence;
}

std::string RightTrimmed(const std::string& s) {
  const size_t end = s.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

class TMarkdownRenderer final : public TRenderer {
 public:
  TMarkdownRenderer(TByteSink& out, const TRenderOptions& options)
      : sink_(out),
        options_(options),
        images_(options.ImagesDir.empty() || !options.Items
                    ? nullptr
                    : std::make_unique<TImageFiles>(options.ImagesDir, *options.Items)) {
    flows_.push_back({&main_, "", 0, true, nullptr, true});
  }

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
  void Finish() override { End(); }
  void Abort(std::string_view) override { End(); }

 private:
  // Lines being written: the output, a note, the footers of a section.
  struct TBuffer {
    std::string text;
    bool lineOpen = false;
  };
  // A run of blocks: the document, a block quote, a header, a note, ...
  struct TFlow {
    TBuffer* buffer;
    std::string prefix;          // begins each of its lines
    int blocks = 0;              // blocks written in it
    bool opened = true;          // its separation and mark are written
    const char* mark = nullptr;  // an HTML comment that opens it
    bool own = false;            // the first flow of its buffer
  };
  // How events are handled: Markdown blocks; the inline content of a
  // pipe-table cell; a pipe table between its cells; HTML through html_.
  enum class TMode : uint8_t { Flow, Cell, Pipe, Html };
  // What EndContainer undoes.
  enum class TAction : uint8_t { Flow, Note, Transparent, PipeCaption };
  struct TContainerFrame {
    explicit TContainerFrame(TAction a) : action(a) {}
    TAction action;
    bool anchor = false;            // a note: the paragraph before it takes more references
    std::unique_ptr<TBuffer> note;  // a note's own lines
    std::string label;
  };
  // The structures open, to end them after a failed load.
  enum class TOpen : uint8_t { Section, Paragraph, Link, Table, Cell, Container };

  // The table being recorded (held until it ends) and what decides its form.
  struct TRecording {
    TEventRecorder events;
    TTableInfo info;
    std::vector<TCellInfo> cells;
    size_t tables = 0;  // tables open inside the recording (1: the table itself)
    size_t notes = 0;   // notes open inside it
    std::vector<bool> containerIsNote;
    bool inCell = false;     // in a cell of the table itself
    int cellParagraphs = 0;  // paragraphs of that cell
    bool simple = true;      // every cell holds one paragraph at most and nothing else
    bool direct() const { return tables == 1 && notes == 0; }
  };
  // A pipe table being written from its recording.
  struct TPipe {
    TTableGrid grid;
    std::vector<TCellInfo> cells;
    std::vector<std::string> content;
    size_t next = 0;
  };
  // HTML written through html_: its output and where it goes.
  struct THtmlRun {
    std::string text;
    std::unique_ptr<TStringByteSink> sink;
    std::unique_ptr<THtmlBlocks> blocks;
    size_t tables = 0;
    bool intoCell = false;
  };

  TFlow& Flow() { return flows_.back(); }
  TMode Mode() const { return modes_.empty() ? TMode::Flow : modes_.back(); }

  // ---- Lines ----
  void EndLine(TBuffer& b) {
    if (b.lineOpen) b.text += '\n';
    b.lineOpen = false;
  }
  void Put(std::string_view s) {
    TFlow& f = Flow();
    if (!f.buffer->lineOpen) {
      f.buffer->text += f.prefix;
      f.buffer->lineOpen = true;
    }
    f.buffer->text += s;
  }
  // Ends the line and puts a blank line after the flow's last block.
  void Separate(TFlow& f) {
    EndLine(*f.buffer);
    if (f.blocks > 0) f.buffer->text += RightTrimmed(f.prefix) + "\n";
    ++f.blocks;
  }
  void OpenFlows() {
    size_t first = flows_.size();
    while (first > 0 && !flows_[first - 1].opened) --first;
    for (size_t i = first; i < flows_.size(); ++i) {
      TFlow& f = flows_[i];
      if (f.own) {
        EndLine(*f.buffer);
        if (!f.buffer->text.empty()) f.buffer->text += "\n";
      } else {
        Separate(flows_[i - 1]);
      }
      f.opened = true;
      if (f.mark) {
        f.buffer->text += f.prefix + f.mark + "\n";
        f.blocks = 1;
      }
    }
  }
  void BeginBlock() {
    OpenFlows();
    Separate(Flow());
    anchor_ = false;
  }
  void FlushIfLarge() {
    if (main_.text.size() < (size_t{64} << 10)) return;
    sink_.Write(main_.text);
    main_.text.clear();
  }
  void WriteBlockLines(std::string_view text) {
    BeginBlock();
    while (!text.empty()) {
      const size_t end = text.find('\n');
      const std::string_view line = text.substr(0, end);
      if (!line.empty()) {
        Put(line);
        EndLine(*Flow().buffer);
      }
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
  }

  // ---- Paragraph text ----
  void OpenParagraph() {
    if (paraOpen_) return;
    paraOpen_ = true;
    BeginBlock();
    const int level = std::min(heading_, 6);
    Put(level > 0 ? std::string(static_cast<size_t>(level), '#') + " " : "");
    text_.Begin(&Flow().buffer->text, &Flow().prefix, level > 0 ? TMdPlace::Heading : TMdPlace::Paragraph);
  }
  void FeedText(const char16_t* units, size_t count) {
    carry_.Feed(units, count, [&](std::u16string_view piece) { text_.Feed(piece); });
  }
  void EndText() {
    carry_.Flush([&](std::u16string_view piece) { text_.Feed(piece); });
  }
  // Opens the link's bracket once its text begins.
  void OpenLink() {
    if (!linkWeb_ || linkOpen_) return;
    linkOpen_ = true;
    text_.Markup("[", true);
  }
  std::string NoteLabel() { return "[^" + std::to_string(++notes_) + "]"; }
  std::string CellSeparator() const { return pipe_->content[cell_].empty() ? "" : "<br>"; }

  // ---- Tables ----
  void StartHtml(bool intoCell);
  void FinishHtml();
  void ReplayTable(std::unique_ptr<TRecording> recording);
  void WritePipeTable();

  void End();

  TByteSink& sink_;
  const TRenderOptions options_;
  std::unique_ptr<TImageFiles> images_;
  TBuffer main_;
  TBuffer footer_;
  std::vector<TFlow> flows_;
  std::vector<TMode> modes_;
  std::vector<TContainerFrame> containers_;
  std::vector<TOpen> open_;
  size_t skip_ = 0;  // containers left out, nested
  std::string notesText_;
  uint32_t notes_ = 0;
  bool ended_ = false;

  TMarkdownText text_;
  TSurrogateCarry carry_;
  int heading_ = 0;
  bool paraOpen_ = false;
  bool anchor_ = false;  // the last block is a paragraph whose line is still open
  bool linkWeb_ = false;
  bool linkOpen_ = false;
  std::string linkUrl_;

  std::unique_ptr<TRecording> recording_;
  bool replayStart_ = false;
  bool replayPipe_ = false;
  size_t replaying_ = 0;
  std::unique_ptr<TPipe> pipe_;
  size_t cell_ = 0;
  int cellParagraphs_ = 0;
  std::unique_ptr<THtmlRun> html_;
};

void TMarkdownRenderer::BeginSection() {
  if (skip_) return;
  open_.push_back(TOpen::Section);
}

void TMarkdownRenderer::EndSection() {
  if (skip_) return;
  if (!open_.empty()) open_.pop_back();
  // The section's footers, held since they came.
  if (!footer_.text.empty()) {
    TFlow& root = flows_.front();
    Separate(root);
    main_.text += footer_.text;
    main_.lineOpen = footer_.lineOpen;
    footer_ = {};
  }
  anchor_ = false;
  FlushIfLarge();
}

void TMarkdownRenderer::BeginParagraph(const TParagraphInfo& info) {
  if (skip_) return;
  open_.push_back(TOpen::Paragraph);
  if (recording_) {
    TRecording& r = *recording_;
    if (r.direct() && r.inCell && ++r.cellParagraphs > 1) r.simple = false;
    return r.events.BeginParagraph(info);
  }
  switch (Mode()) {
    case TMode::Html:
      return html_->blocks->BeginParagraph(info);
    case TMode::Cell: {
      std::string& cell = pipe_->content[cell_];
      if (cellParagraphs_++ > 0 || !cell.empty()) cell += "<br>";
      text_.Begin(&cell, &kNoPrefix, TMdPlace::Cell);
      paraOpen_ = true;
      return;
    }
    default:
      heading_ = info.Heading;
      paraOpen_ = false;
      return;
  }
}

void TMarkdownRenderer::Text(const char16_t* units, size_t count) {
  if (skip_) return;
  if (recording_) return recording_->events.Text(units, count);
  if (Mode() == TMode::Html) return html_->blocks->Text(units, count);
  if (count == 0) return;
  OpenParagraph();
  OpenLink();
  FeedText(units, count);
  // A long paragraph streams too.
  if (Mode() == TMode::Flow && Flow().buffer == &main_) FlushIfLarge();
}

void TMarkdownRenderer::BeginLink(std::string_view url) {
  if (skip_) return;
  open_.push_back(TOpen::Link);
  if (recording_) return recording_->events.BeginLink(url);
  if (Mode() == TMode::Html) return html_->blocks->BeginLink(url);
  EndText();
  linkWeb_ = IsWebLink(url);
  linkOpen_ = false;
  linkUrl_ = url;
}

void TMarkdownRenderer::EndLink() {
  if (skip_) return;
  if (!open_.empty()) open_.pop_back();
  if (recording_) return recording_->events.EndLink();
  if (Mode() == TMode::Html) return html_->blocks->EndLink();
  EndText();
  if (linkOpen_) text_.Markup("](<" + MdUrl(linkUrl_) + ">)", false);
  linkWeb_ = linkOpen_ = false;
}

void TMarkdownRenderer::EndParagraph() {
  if (skip_) return;
  if (!open_.empty()) open_.pop_back();
  if (recording_) return recording_->events.EndParagraph();
  if (Mode() == TMode::Html) return html_->blocks->EndParagraph();
  EndText();
  if (!paraOpen_) return;
  paraOpen_ = false;
  text_.End();
  if (Mode() == TMode::Flow) {
    anchor_ = true;
    FlushIfLarge();
  }
}

void TMarkdownRenderer::BeginTable(const TTableInfo& table) {
  if (skip_) return;
  open_.push_back(TOpen::Table);
  if (recording_) {
    TRecording& r = *recording_;
    if (r.direct()) r.simple = false;
    ++r.tables;
    return r.events.BeginTable(table);
  }
  if (replayStart_) {
    // The recorded table itself, written now.
    replayStart_ = false;
    if (replayPipe_) {
      modes_.push_back(TMode::Pipe);
    } else {
      StartHtml(false);
      html_->blocks->BeginTable(table);
      ++html_->tables;
    }
    return;
  }
  switch (Mode()) {
    case TMode::Html:
      ++html_->tables;
      return html_->blocks->BeginTable(table);
    case TMode::Cell:
      // A pipe table (asked for) whose cell holds a table: HTML on one line.
      StartHtml(true);
      ++html_->tables;
      return html_->blocks->BeginTable(table);
    default:
      break;
  }
  if (replaying_ > 0) {
    // A table in a note of a pipe-table cell: HTML, not a second recording.
    StartHtml(false);
    ++html_->tables;
    return html_->blocks->BeginTable(table);
  }
  recording_ = std::make_unique<TRecording>();
  recording_->info = table;
  recording_->tables = 1;
  recording_->events.BeginTable(table);
}

void TMarkdownRenderer::BeginCell(const TCellInfo& cell) {
  if (skip_) return;
  open_.push_back(TOpen::Cell);
  if (recording_) {
    TRecording& r = *recording_;
    if (r.tables == 1) {
      r.cells.push_back(cell);
      r.inCell = true;
      r.cellParagraphs = 0;
    }
    return r.events.BeginCell(cell);
  }
  if (Mode() == TMode::Html) return html_->blocks->BeginCell(cell);
  if (Mode() != TMode::Pipe) return;
  cell_ = pipe_->next++;
  cellParagraphs_ = 0;
  modes_.push_back(TMode::Cell);
}

void TMarkdownRenderer::EndCell() {
  if (skip_) return;
  if (!open_.empty()) open_.pop_back();
  if (recording_) {
    if (recording_->tables == 1) recording_->inCell = false;
    return recording_->events.EndCell();
  }
  if (Mode() == TMode::Html) return html_->blocks->EndCell();
  if (Mode() == TMode::Cell) modes_.pop_back();
}

void TMarkdownRenderer::EndTable() {
  if (skip_) return;
  if (!open_.empty()) open_.pop_back();
  if (recording_) {
    recording_->events.EndTable();
    if (--recording_->tables > 0) return;
    ReplayTable(std::move(recording_));
    return;
  }
  if (Mode() == TMode::Html) {
    html_->blocks->EndTable();
    if (--html_->tables == 0) FinishHtml();
    return;
  }
  if (Mode() == TMode::Pipe) {
    WritePipeTable();
    modes_.pop_back();
  }
}

void TMarkdownRenderer::StartHtml(bool intoCell) {
  html_ = std::make_unique<THtmlRun>();
  html_->sink = std::make_unique<TStringByteSink>(html_->text);
  html_->blocks = std::make_unique<THtmlBlocks>(
      *html_->sink, options_, images_.get(),
      THtmlBlocks::TConfig{.Sections = false, .OneLine = intoCell, .InMarkdown = true});
  html_->intoCell = intoCell;
  modes_.push_back(TMode::Html);
}

void TMarkdownRenderer::FinishHtml() {
  std::unique_ptr<THtmlRun> run = std::move(html_);
  modes_.pop_back();
  if (run->intoCell) {
    // "|" would end the pipe-table cell.
    std::string& cell = pipe_->content[cell_];
    cell += CellSeparator();
    for (const char c : run->text) {
      if (c == '|') {
        cell += "&#124;";
      } else {
        cell += c;
      }
    }
    return;
  }
  WriteBlockLines(run->text);
  FlushIfLarge();
}

void TMarkdownRenderer::ReplayTable(std::unique_ptr<TRecording> recording) {
  using TMdTables = TRenderOptions::TMdTables;
  TTableGrid grid = LayOutTable(recording->info, recording->cells);
  const uint64_t positions = uint64_t{grid.Cols} * grid.Rows.size();
  const bool fits = grid.Exact && positions > 0 && positions <= TableLayoutBudget(recording->cells.size());
  switch (options_.MdTables) {
    case TMdTables::Auto:
      replayPipe_ = fits && recording->simple && !grid.Merged;
      break;
    case TMdTables::Html:
      replayPipe_ = false;
      break;
    case TMdTables::Repeat:
    case TMdTables::Blank:
      replayPipe_ = fits;
      break;
  }
  if (replayPipe_) {
    pipe_ = std::make_unique<TPipe>();
    pipe_->grid = std::move(grid);
    pipe_->cells = std::move(recording->cells);
    pipe_->content.resize(pipe_->cells.size());
  }
  // The replay passes the same structures again.
  const std::vector<TOpen> open = open_;
  replayStart_ = true;
  ++replaying_;
  recording->events.Replay(*this);
  --replaying_;
  open_ = open;
  pipe_.reset();
  FlushIfLarge();
}

void TMarkdownRenderer::WritePipeTable() {
  const TPipe& pipe = *pipe_;
  const size_t cols = pipe.grid.Cols;
  const size_t rows = pipe.grid.Rows.size();
  // Which cell covers each position, and whether it is the cell's own.
  std::vector<uint32_t> owner(rows * cols, TGridSlot::kFiller);
  std::vector<bool> anchor(rows * cols, false);
  for (size_t r = 0; r < rows; ++r) {
    for (const TGridSlot& slot : pipe.grid.Rows[r]) {
      if (slot.Cell == TGridSlot::kFiller) continue;
      anchor[r * cols + slot.Col] = true;
      for (size_t rr = r; rr < std::min(rows, r + slot.RowSpan); ++rr)
        for (size_t cc = slot.Col; cc < std::min(cols, size_t{slot.Col} + slot.ColSpan); ++cc)
          owner[rr * cols + cc] = slot.Cell;
    }
  }
  // Repeated text in proportion to the cells' own, else each cell once.
  bool repeat = options_.MdTables == TRenderOptions::TMdTables::Repeat;
  if (repeat) {
    uint64_t own = 0, repeated = 0;
    for (const std::string& content : pipe.content) own += content.size();
    for (const uint32_t cell : owner) repeated += cell == TGridSlot::kFiller ? 0 : pipe.content[cell].size();
    repeat = repeated <= 4 * own + (uint64_t{64} << 10);
  }
  BeginBlock();
  std::string line;
  for (size_t r = 0; r < rows; ++r) {
    line = "|";
    for (size_t c = 0; c < cols; ++c) {
      const uint32_t cell = owner[r * cols + c];
      line += ' ';
      if (cell != TGridSlot::kFiller && (anchor[r * cols + c] || repeat)) line += pipe.content[cell];
      line += " |";
    }
    Put(line);
    EndLine(*Flow().buffer);
    if (Flow().buffer == &main_) FlushIfLarge();
    if (r == 0) {
      line = "|";
      for (size_t c = 0; c < cols; ++c) line += " --- |";
      Put(line);
      EndLine(*Flow().buffer);
    }
  }
}

void TMarkdownRenderer::BeginContainer(const TContainerInfo& container) {
  if (skip_) {
    ++skip_;
    return;
  }
  const TContainerKind kind = container.Kind;
  if (!options_.HeadersFooters && (kind == TContainerKind::Header || kind == TContainerKind::Footer ||
                                   kind == TContainerKind::MasterPage)) {
    skip_ = 1;
    return;
  }
  open_.push_back(TOpen::Container);
  const bool note = kind == TContainerKind::Footnote || kind == TContainerKind::Endnote;
  if (recording_) {
    TRecording& r = *recording_;
    const bool tableCaption = kind == TContainerKind::Caption && r.tables == 1 && !r.inCell;
    if (r.direct() && !note && !tableCaption) r.simple = false;
    r.containerIsNote.push_back(note);
    if (note) ++r.notes;
    return r.events.BeginContainer(container);
  }
  const TMode mode = Mode();
  if (mode == TMode::Html) return html_->blocks->BeginContainer(container);
  if (mode == TMode::Pipe) {
    // The table's caption: paragraphs before the table.
    containers_.emplace_back(TAction::PipeCaption);
    modes_.push_back(TMode::Flow);
    return;
  }
  if (note) {
    TContainerFrame frame(TAction::Note);
    frame.label = NoteLabel();
    if (mode == TMode::Cell) {
      pipe_->content[cell_] += frame.label;
    } else if (anchor_) {
      Put(frame.label);
      frame.anchor = true;
    } else {
      BeginBlock();
      Put(frame.label);
      frame.anchor = true;
    }
    frame.note = std::make_unique<TBuffer>();
    flows_.push_back({frame.note.get(), "", 0, true, nullptr, true});
    containers_.push_back(std::move(frame));
    modes_.push_back(TMode::Flow);
    anchor_ = false;
    return;
  }
  if (mode == TMode::Cell) {
    // Text boxes and the like in a cell: their paragraphs join the cell's.
    containers_.emplace_back(TAction::Transparent);
    return;
  }
  switch (kind) {
    case TContainerKind::TextBox:
    case TContainerKind::Comment:
      flows_.push_back({Flow().buffer, Flow().prefix + "> ", 0, false, nullptr, false});
      break;
    case TContainerKind::Header:
      flows_.push_back({Flow().buffer, Flow().prefix, 0, false, "<!-- header -->", false});
      break;
    case TContainerKind::MasterPage:
      flows_.push_back({Flow().buffer, Flow().prefix, 0, false, "<!-- master page -->", false});
      break;
    case TContainerKind::Footer:
      // A section's own footer is written at the section's end.
      if (flows_.size() == 1 && replaying_ == 0) {
        flows_.push_back({&footer_, "", 0, false, "<!-- footer -->", true});
      } else {
        flows_.push_back({Flow().buffer, Flow().prefix, 0, false, "<!-- footer -->", false});
      }
      break;
    default:  // a caption that belongs to no table
      containers_.emplace_back(TAction::Transparent);
      return;
  }
  containers_.emplace_back(TAction::Flow);
  anchor_ = false;
}

void TMarkdownRenderer::EndContainer() {
  if (skip_) {
    --skip_;
    return;
  }
  if (!open_.empty()) open_.pop_back();
  if (recording_) {
    TRecording& r = *recording_;
    if (!r.containerIsNote.empty()) {
      if (r.containerIsNote.back()) --r.notes;
      r.containerIsNote.pop_back();
    }
    return r.events.EndContainer();
  }
  if (Mode() == TMode::Html) return html_->blocks->EndContainer();
  if (containers_.empty()) return;
  TContainerFrame frame = std::move(containers_.back());
  containers_.pop_back();
  switch (frame.action) {
    case TAction::PipeCaption:
      modes_.pop_back();
      return;
    case TAction::Transparent:
      return;
    case TAction::Flow:
      EndLine(*Flow().buffer);
      flows_.pop_back();
      anchor_ = false;
      return;
    case TAction::Note: {
      flows_.pop_back();
      modes_.pop_back();
      // "[^N]: " before its first line, its other lines indented.
      std::string definition = frame.label + ":";
      std::string_view text = frame.note->text;
      bool first = true;
      while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (first) {
          if (!line.empty()) definition.append(" ").append(line);
        } else {
          definition += "\n";
          if (!line.empty()) definition.append("    ").append(line);
        }
        first = false;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
      }
      if (!notesText_.empty()) notesText_ += "\n";
      notesText_ += definition + "\n";
      anchor_ = frame.anchor && Mode() == TMode::Flow;
      return;
    }
  }
}

void TMarkdownRenderer::Image(std::string_view name, std::string_view mediaType) {
  if (skip_) return;
  if (recording_) {
    if (recording_->direct() && recording_->inCell) recording_->simple = false;
    return recording_->events.Image(name, mediaType);
  }
  if (Mode() == TMode::Html) return html_->blocks->Image(name, mediaType);
  bool written = false;
  const std::string url = ImageReference(images_.get(), name, written);
  const std::string markup = (written ? "![](<" : "![image](<") + MdUrl(url) + ">)";
  if (Mode() == TMode::Cell) {
    pipe_->content[cell_] += CellSeparator() + markup;
    return;
  }
  BeginBlock();
  Put(markup);
}

void TMarkdownRenderer::Equation(std::u16string_view script) {
  if (skip_) return;
  if (recording_) {
    if (recording_->direct() && recording_->inCell) recording_->simple = false;
    return recording_->events.Equation(script);
  }
  if (Mode() == TMode::Html) return html_->blocks->Equation(script);
  const bool cell = Mode() == TMode::Cell;
  const std::string markup = MdEquation(script, options_.MdMath == TRenderOptions::TMdMath::Dollars, cell);
  if (markup.empty()) return;
  if (cell) {
    pipe_->content[cell_] += CellSeparator() + markup;
    return;
  }
  BeginBlock();
  Put(markup);
}

void TMarkdownRenderer::End() {
  if (ended_) return;
  // What a failed load left open is closed, so that it is written.
  skip_ = 0;
  while (!open_.empty()) {
    switch (open_.back()) {
      case TOpen::Section:
        EndSection();
        break;
      case TOpen::Paragraph:
        EndParagraph();
        break;
      case TOpen::Link:
        EndLink();
        break;
      case TOpen::Table:
        EndTable();
        break;
      case TOpen::Cell:
        EndCell();
        break;
      case TOpen::Container:
        EndContainer();
        break;
    }
  }
  ended_ = true;
  EndLine(main_);
  if (!notesText_.empty()) {
    if (!main_.text.empty() || flows_.front().blocks > 0) main_.text += "\n";
    main_.text += notesText_;
  }
  sink_.Write(main_.text);
  main_.text.clear();
}

}  // namespace

std::unique_ptr<TRenderer> MakeMarkdownRenderer(TByteSink& out, const TRenderOptions& options) {
  return std::make_unique<TMarkdownRenderer>(out, options);
}

}  // namespace korvix
