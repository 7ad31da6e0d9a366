#include "hwp/uhwpfile_hwpml.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"
#include "base/limits.h"
#include "base/utf.h"
#include "hwp/uhwpfile_xml.h"

namespace korvix {
namespace {

// ---- Encoding ----

// A byte order mark decides the encoding and is not given to expat; without
// one, "<?" in UTF-16 does; otherwise a declaration does (expat reads it),
// and a document without one is UTF-8.
struct TEncoding {
  size_t skip = 0;             // bytes of the byte order mark
  const char* name = nullptr;  // nullptr: the declaration decides
  int unit = 1;                // bytes of one ASCII character
  bool bigEndian = false;
};

TEncoding ChooseEncoding(const uint8_t* b, size_t n) {
  if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return {3, "UTF-8", 1, false};
  if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) return {2, "UTF-16LE", 2, false};
  if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) return {2, "UTF-16BE", 2, true};
  if (n >= 4 && b[0] == '<' && b[1] == 0 && b[2] == '?' && b[3] == 0) return {0, "UTF-16LE", 2, false};
  if (n >= 4 && b[0] == 0 && b[1] == '<' && b[2] == 0 && b[3] == '?') return {0, "UTF-16BE", 2, true};
  if (n >= 5 && std::memcmp(b, "<?xml", 5) == 0) return {0, nullptr, 1, false};
  return {0, "UTF-8", 1, false};
}

// The ASCII character at index i of the text after the mark, or -1 (past the
// bytes given, or not ASCII).
int AsciiAt(const uint8_t* b, size_t n, const TEncoding& e, size_t i) {
  const size_t at = e.skip + i * static_cast<size_t>(e.unit);
  if (at + static_cast<size_t>(e.unit) > n) return -1;
  if (e.unit == 1) return b[at] < 0x80 ? b[at] : -1;
  const uint8_t hi = e.bigEndian ? b[at] : b[at + 1];
  const uint8_t lo = e.bigEndian ? b[at + 1] : b[at];
  return hi == 0 && lo < 0x80 ? lo : -1;
}

bool StartsWithAscii(const uint8_t* b, size_t n, const TEncoding& e, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (AsciiAt(b, n, e, i) != static_cast<unsigned char>(text[i])) return false;
  return true;
}

bool IsXmlSpace(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// ---- Element and attribute names ----

enum class TElem : uint8_t {
  Other,
  Head,
  Body,
  Section,
  DocSummary,
  Title,
  Subject,
  Author,
  Date,
  Keywords,
  Comments,
  Style,
  ParaShape,
  BinItem,
  P,
  Char,
  Tab,
  Hyphen,
  Space,
  Table,
  Cell,
  Caption,
  ShapeObject,
  Header,
  Footer,
  Footnote,
  Endnote,
  HiddenComment,
  DrawText,
  MasterPage,
  Equation,
  Script,
  Picture,
  Image,
  FieldBegin,
  FieldEnd
};

TElem Classify(const char* name) {
  const auto is = [name](const char* known) { return std::strcmp(name + 1, known + 1) == 0; };
  switch (name[0]) {
    case 'A':
      return is("AUTHOR") ? TElem::Author : TElem::Other;
    case 'B':
      return is("BODY") ? TElem::Body : is("BINITEM") ? TElem::BinItem : TElem::Other;
    case 'C':
      return is("CHAR")       ? TElem::Char
             : is("CELL")     ? TElem::Cell
             : is("CAPTION")  ? TElem::Caption
             : is("COMMENTS") ? TElem::Comments
                              : TElem::Other;
    case 'D':
      return is("DRAWTEXT")     ? TElem::DrawText
             : is("DOCSUMMARY") ? TElem::DocSummary
             : is("DATE")       ? TElem::Date
                                : TElem::Other;
    case 'E':
      return is("EQUATION") ? TElem::Equation : is("ENDNOTE") ? TElem::Endnote : TElem::Other;
    case 'F':
      return is("FIELDBEGIN") ? TElem::FieldBegin
             : is("FIELDEND") ? TElem::FieldEnd
             : is("FOOTNOTE") ? TElem::Footnote
             : is("FOOTER")   ? TElem::Footer
             : is("FWSPACE")  ? TElem::Space
                              : TElem::Other;
    case 'H':
      return is("HEAD")            ? TElem::Head
             : is("HEADER")        ? TElem::Header
             : is("HIDDENCOMMENT") ? TElem::HiddenComment
             : is("HYPEN")         ? TElem::Hyphen
             : is("HYPHEN")        ? TElem::Hyphen
                                   : TElem::Other;
    case 'I':
      return is("IMAGE") ? TElem::Image : TElem::Other;
    case 'K':
      return is("KEYWORDS") ? TElem::Keywords : TElem::Other;
    case 'M':
      return is("MASTERPAGE") ? TElem::MasterPage : TElem::Other;
    case 'N':
      return is("NBSPACE") ? TElem::Space : TElem::Other;
    case 'P':
      return name[1] == 0      ? TElem::P
             : is("PICTURE")   ? TElem::Picture
             : is("PARASHAPE") ? TElem::ParaShape
                               : TElem::Other;
    case 'S':
      return is("SHAPEOBJECT") ? TElem::ShapeObject
             : is("SCRIPT")    ? TElem::Script
             : is("SECTION")   ? TElem::Section
             : is("STYLE")     ? TElem::Style
             : is("SUBJECT")   ? TElem::Subject
                               : TElem::Other;
    case 'T':
      return is("TAB") ? TElem::Tab : is("TABLE") ? TElem::Table : is("TITLE") ? TElem::Title : TElem::Other;
    default:
      return TElem::Other;
  }
}

const char* Attr(const XML_Char** attributes, const char* name) {
  for (size_t i = 0; attributes[i]; i += 2)
    if (std::strcmp(attributes[i], name) == 0) return attributes[i + 1];
  return nullptr;
}

constexpr uint32_t kNone = UINT32_MAX;
// A position before every held event.
constexpr uint32_t kAtStart = UINT32_MAX - 1;

// A decimal count or index; values past 32 bits saturate. fallback when the
// attribute is missing or no number.
uint32_t Number(const char* text, uint32_t fallback) {
  if (!text || *text < '0' || *text > '9') return fallback;
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + static_cast<uint64_t>(*text - '0');
    if (value > UINT32_MAX) return UINT32_MAX;
  }
  return *text == 0 ? static_cast<uint32_t>(value) : fallback;
}

bool Flag(const char* text) {
  return text && (std::strcmp(text, "true") == 0 || std::strcmp(text, "1") == 0);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A hyperlink field's command: the address up to the first ';' that is not
// escaped by '\' (which also escapes ':' and itself).
std::string HyperlinkUrl(const char* command) {
  std::string url;
  if (!command) return url;
  for (const char* p = command; *p; ++p) {
    if (*p == '\\' && p[1]) {
      url += *++p;
    } else if (*p == ';') {
      break;
    } else {
      url += *p;
    }
  }
  return url;
}

std::string MediaType(std::string_view format) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"}, {"jpg", "image/jpeg"},    {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"bmp", "image/bmp"}, {"tif", "image/tiff"},    {"tiff", "image/tiff"}, {"wmf", "image/wmf"},
      {"emf", "image/emf"}, {"svg", "image/svg+xml"}, {"webp", "image/webp"}};
  for (const auto& [ext, type] : kTypes)
    if (EqualsIgnoringCase(format, ext)) return std::string(type);
  return std::string();
}

// ---- Summary dates ----

// The summary's date as ISO 8601: "2001년 8월 17일" (a weekday and
// "오전"/"오후" H:MM[:SS] may follow) or an ISO date already; nullopt for
// any other text.
std::optional<std::string> SummaryDate(std::string_view s) {
  size_t i = 0;
  const auto spaces = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  const auto number = [&](int maxDigits) -> int {
    int value = 0, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < maxDigits) {
      value = value * 10 + (s[i++] - '0');
      ++digits;
    }
    return digits ? value : -1;
  };
  const auto word = [&](std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  };
  const auto two = [](int v) {
    return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10);
  };
  spaces();
  const size_t begin = i;
  const int year = number(4);
  if (year < 1000) return std::nullopt;
  int month = -1, day = -1;
  if (word("-")) {
    // Already ISO: YYYY-MM-DD and an optional time, kept as written.
    month = number(2);
    if (!word("-")) return std::nullopt;
    day = number(2);
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    size_t end = i;
    if (i < s.size() && s[i] == 'T') {
      ++i;
      const int h = number(2);
      const bool colon = word(":");
      const int m = number(2);
      if (h < 0 || h > 23 || !colon || m < 0 || m > 59) return std::nullopt;
      if (word(":") && number(2) < 0) return std::nullopt;
      word("Z");
      end = i;
    }
    return std::string(s.substr(begin, end - begin));
  }
  spaces();
  if (!word("년")) return std::nullopt;
  spaces();
  month = number(2);
  spaces();
  if (!word("월")) return std::nullopt;
  spaces();
  day = number(2);
  spaces();
  if (!word("일") || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  std::string iso = std::to_string(year) + "-" + two(month) + "-" + two(day);
  spaces();
  // A weekday ("금요일") is skipped.
  const size_t weekday = s.find("요일", i);
  if (weekday != std::string_view::npos && weekday - i <= 3) i = weekday + std::string_view("요일").size();
  spaces();
  const bool am = word("오전");
  const bool pm = !am && word("오후");
  spaces();
  const size_t timeAt = i;
  int hour = number(2);
  if (hour < 0) return iso;
  if (!word(":")) {
    i = timeAt;
    return iso;
  }
  const int minute = number(2);
  int second = 0;
  if (word(":")) second = number(2);
  if (am && hour == 12) hour = 0;
  if (pm && hour < 12) hour += 12;
  if (hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return iso;
  return iso + "T" + two(hour) + ":" + two(minute) + ":" + two(second);
}

// ---- The reader ----

// Structure events (and pieces of held paragraphs) one top-level unit (a
// section's child element: a paragraph with the tables, boxes and notes
// nested in it) may hold before they are handed on; an event costs 24 bytes,
// so a unit holds at most about 100 MiB of them besides its text. A table of
// a million cells with a paragraph each needs 3 million.
constexpr size_t kMaxHeldEvents = size_t{1} << 22;
// Styles, paragraph shapes and binary items kept from HEAD.
constexpr uint32_t kMaxHeadItems = 65536;
// Bytes kept of one summary field.
constexpr size_t kMaxSummaryBytes = size_t{1} << 20;
// Units of the streamed paragraph's text gathered before they are handed on.
constexpr size_t kTextPiece = 16384;

class THwpmlReader final : public TXmlHandler {
 public:
  explicit THwpmlReader(TDocumentSink& sink) : sink_(sink) { frames_.reserve(kMaxXmlDepth + 1); }

  void Start(const XML_Char* name, const XML_Char** attributes) override {
    if (skip_ > 0) {
      ++skip_;
      return;
    }
    if (frames_.empty()) {
      if (std::strcmp(name, "HWPML") != 0)
        throw Exception(kNotHwpmlDocument, "root element " + Printable(name));
      if (const char* version = Attr(attributes, "Version")) metadata_.FormatVersion = version;
      Push(TRole::Root);
      return;
    }
    const TRole parent = frames_.back().role;
    if (parent == TRole::Char) {
      CharChild(Classify(name), attributes);
      skip_ = 1;
      return;
    }
    if (parent == TRole::Script || parent == TRole::SummaryField) {
      skip_ = 1;
      return;
    }
    const TElem elem = Classify(name);
    if (inSection_) return SectionStart(elem, parent, attributes);
    switch (elem) {
      case TElem::Head:
        if (parent != TRole::Root) break;
        if (const uint32_t count = Number(Attr(attributes, "SecCnt"), kNone); count != kNone)
          metadata_.Sections = count;
        inHead_ = true;
        return Push(TRole::Head);
      case TElem::Body:
        if (parent != TRole::Root) break;
        return Push(TRole::Body);
      case TElem::Section:
        if (parent != TRole::Body) break;
        EmitMetadata();
        sink_.BeginSection();
        inSection_ = true;
        return Push(TRole::Section);
      case TElem::DocSummary:
        if (parent != TRole::Head) break;
        return Push(TRole::Summary);
      case TElem::Title:
      case TElem::Subject:
      case TElem::Author:
      case TElem::Date:
      case TElem::Keywords:
      case TElem::Comments:
        if (parent != TRole::Summary) break;
        summaryField_ = elem;
        summaryText_.clear();
        return Push(TRole::SummaryField);
      case TElem::Style:
        if (inHead_) ReadStyle(attributes);
        break;
      case TElem::ParaShape:
        if (inHead_) ReadParaShape(attributes);
        break;
      case TElem::BinItem:
        if (inHead_) ReadBinItem(attributes);
        break;
      default:
        break;
    }
    Push(TRole::Other);
  }

  void End() override {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    const TFrame frame = frames_.back();
    frames_.pop_back();
    switch (frame.role) {
      case TRole::Paragraph:
        EndParagraphElement();
        break;
      case TRole::Table: {
        if (!tables_.back().suspended) AddOp(TOp::EndTable);
        tables_.pop_back();
        contexts_.pop_back();
        break;
      }
      case TRole::Cell:
      case TRole::Container:
        AddOp(frame.role == TRole::Cell ? TOp::EndCell : TOp::EndContainer);
        contexts_.pop_back();
        break;
      case TRole::Caption:
        EndCaption(frame);
        break;
      case TRole::Script:
        frames_.back().a = frame.a;
        frames_.back().b = static_cast<uint32_t>(nestedText_.size()) - frame.a;
        break;
      case TRole::Equation:
        PrepareBlock();
        AddOp(TOp::Equation, 0, frame.a == kNone ? 0 : frame.a, frame.a == kNone ? 0 : frame.b);
        break;
      case TRole::Section:
        Flush();
        sink_.EndSection();
        inSection_ = false;
        break;
      case TRole::Head:
        inHead_ = false;
        break;
      case TRole::SummaryField:
        KeepSummaryField();
        break;
      default:
        break;
    }
    // A child of a section ends: what it held goes out.
    if (inSection_ && frames_.back().role == TRole::Section) Flush();
  }

  void Text(const XML_Char* text, int length) override {
    if (skip_ > 0 || frames_.empty()) return;
    switch (frames_.back().role) {
      case TRole::Char:
        AppendText(text, static_cast<size_t>(length));
        break;
      case TRole::Script: {
        const std::u16string script = Utf8ToUtf16(std::string_view(text, static_cast<size_t>(length)));
        Charge(script.size());
        nestedText_ += script;
        break;
      }
      case TRole::SummaryField:
        if (summaryText_.size() < kMaxSummaryBytes)
          summaryText_.append(text,
                              std::min(static_cast<size_t>(length), kMaxSummaryBytes - summaryText_.size()));
        break;
      default:
        break;
    }
  }

  // After a parse that succeeded.
  void Finish() {
    EmitMetadata();
    sink_.EndDocument();
  }

 private:
  // What an open element is to the reader.
  enum class TRole : uint8_t {
    Other,
    Root,
    Head,
    Summary,
    SummaryField,
    Body,
    Section,
    Paragraph,
    Char,
    Table,
    Cell,
    Caption,
    ShapeObject,
    Container,
    Equation,
    Script,
    Picture
  };
  struct TFrame {
    TRole role;
    // The last held event when it began (kAtStart: none), after which a
    // caption of the object moves.
    uint32_t front;
    // Table: its index in tables_; Caption: the last held event before it
    // and the frame of its object; Equation: its script in nestedText_ (a =
    // kNone when none was read).
    uint32_t a = kNone;
    uint32_t b = 0;
  };

  // Held events, handed on when the section's child that holds them ends.
  enum class TOp : uint8_t {
    Paragraph,
    BeginTable,
    BeginCell,
    EndCell,
    EndTable,
    BeginContainer,
    EndContainer,
    Image,
    Equation
  };
  // Paragraph: flag heading, a style, b/c its first and last item;
  // BeginTable: a rows, b cols; BeginCell: a row, b col, c rowspan, d
  // colspan, flag header; BeginContainer: flag kind, a number; Image: a
  // name, b media type (strings_); Equation: a/b its script in nestedText_.
  struct TOpRecord {
    TOp op;
    uint8_t flag;
    uint32_t a, b, c, d;
    uint32_t next;  // in order (kNone: the last)
  };
  // A held paragraph's content: text in nestedText_ or a link's start or end.
  enum class TItemKind : uint8_t { Text, BeginLink, EndLink };
  struct TItem {
    TItemKind kind;
    uint32_t start;  // Text: in nestedText_; BeginLink: the address in strings_
    uint32_t count;
    uint32_t next = kNone;
  };

  struct TOpenParagraph {
    bool streamed;  // outermost with nothing held before it: its text goes straight out
    uint32_t op;    // else its Paragraph event
    uint32_t fieldDepth = 0;
    uint32_t linkDepth = 0;  // the field depth of the open hyperlink; 0 none
  };
  struct TOpenTable {
    TTableInfo info;
    uint32_t front;                // its BeginTable
    uint32_t captionLast = kNone;  // the last event inside its caption, once it has one
    uint32_t frame;                // its element's frame
    bool suspended = false;        // ended early, for content outside its cells
  };
  // The open structures of the events that decide where a block may stand
  // (paragraphs are not among them: blocks follow their paragraph).
  enum class TContext : uint8_t { Table, Cell, Container, Caption };

  static std::string Printable(const char* name) {
    std::string out;
    for (const char* p = name; *p && out.size() < 64; ++p) out += *p == kNsSeparator ? '|' : *p;
    return out;
  }

  void Push(TRole role, uint32_t a = kNone, uint32_t b = 0) { frames_.push_back({role, tail_, a, b}); }

  void Charge(size_t units) {
    units_ += units;
    if (units_ > static_cast<uint64_t>(kMaxTextUnits)) throw Exception(kTextTooLarge);
  }

  // ---- HEAD ----

  void ReadStyle(const XML_Char** attributes) {
    const uint32_t id = Number(Attr(attributes, "Id"), kNone);
    const char* name = Attr(attributes, "Name");
    if (id >= kMaxHeadItems || !name) return;
    if (styles_.size() <= id) styles_.resize(id + 1);
    styles_[id] = name;
  }

  void ReadParaShape(const XML_Char** attributes) {
    const uint32_t id = Number(Attr(attributes, "Id"), kNone);
    if (id >= kMaxHeadItems) return;
    const char* type = Attr(attributes, "HeadingType");
    const uint32_t level = Number(Attr(attributes, "Level"), 0);
    if (headings_.size() <= id) headings_.resize(id + 1);
    headings_[id] =
        type && std::strcmp(type, "Outline") == 0 && level < 7 ? static_cast<uint8_t>(level + 1) : 0;
  }

  // The list's n-th item is what a picture's BinItem="n" names.
  void ReadBinItem(const XML_Char** attributes) {
    if (binItems_.size() >= kMaxHeadItems) return;
    TBinItem item;
    const char* type = Attr(attributes, "Type");
    const std::string format = Attr(attributes, "Format") ? Attr(attributes, "Format") : "";
    if (type && std::strcmp(type, "Link") == 0) {
      const char* path = Attr(attributes, "APath") ? Attr(attributes, "APath") : Attr(attributes, "RPath");
      item.name = path ? path : "";
      std::string ext = format;
      if (ext.empty()) {
        const size_t dot = item.name.rfind('.');
        if (dot != std::string::npos) ext = item.name.substr(dot + 1);
      }
      item.mediaType = MediaType(ext);
    } else {
      // Embedded data is named as the binary format names its storage.
      const uint32_t id = Number(Attr(attributes, "BinData"), kNone);
      if (id != kNone && id <= 0xFFFF) {
        char name[16];
        std::snprintf(name, sizeof name, "BIN%04X", id);
        item.name = name;
        if (!format.empty()) {
          item.name += '.';
          for (char c : format) item.name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
      }
      item.mediaType = MediaType(format);
    }
    binItems_.push_back(std::move(item));
  }

  void KeepSummaryField() {
    // Cut at a character boundary when the field was longer than kept.
    while (summaryText_.size() >= kMaxSummaryBytes && !summaryText_.empty() &&
           (static_cast<uint8_t>(summaryText_.back()) & 0xC0) == 0x80)
      summaryText_.pop_back();
    if (summaryText_.size() >= kMaxSummaryBytes && !summaryText_.empty() &&
        static_cast<uint8_t>(summaryText_.back()) >= 0xC0)
      summaryText_.pop_back();
    std::string text = std::move(summaryText_);
    summaryText_.clear();
    if (text.empty()) return;
    switch (summaryField_) {
      case TElem::Title:
        metadata_.Title = std::move(text);
        break;
      case TElem::Subject:
        metadata_.Subject = std::move(text);
        break;
      case TElem::Author:
        metadata_.Author = std::move(text);
        break;
      case TElem::Keywords:
        metadata_.Keywords = std::move(text);
        break;
      case TElem::Comments:
        metadata_.Comments = std::move(text);
        break;
      case TElem::Date:
        if (auto date = SummaryDate(text)) metadata_.Created = std::move(*date);
        break;
      default:
        break;
    }
  }

  void EmitMetadata() {
    if (metadataSent_) return;
    metadataSent_ = true;
    const TMetadata& m = metadata_;
    if (m.Title || m.Subject || m.Author || m.Keywords || m.Comments || m.Created || m.FormatVersion ||
        m.Sections)
      sink_.Metadata(m);
  }

  // ---- Sections ----

  void SectionStart(TElem elem, TRole parent, const XML_Char** attributes) {
    switch (elem) {
      case TElem::P:
        return StartParagraph(attributes);
      case TElem::Char:
        if (paragraphs_.empty()) break;
        return Push(TRole::Char);
      case TElem::Table:
        return StartTable(attributes);
      case TElem::Cell:
        if (contexts_.empty() || contexts_.back() != TContext::Table) break;
        return StartCell(attributes);
      case TElem::Caption:
        return StartCaption();
      case TElem::ShapeObject:
        return Push(TRole::ShapeObject);
      case TElem::Header:
        return StartContainer(TContainerKind::Header, 0);
      case TElem::Footer:
        return StartContainer(TContainerKind::Footer, 0);
      case TElem::Footnote:
        return StartContainer(TContainerKind::Footnote, Number(Attr(attributes, "Number"), 0));
      case TElem::Endnote:
        return StartContainer(TContainerKind::Endnote, Number(Attr(attributes, "Number"), 0));
      case TElem::HiddenComment:
        return StartContainer(TContainerKind::Comment, 0);
      case TElem::DrawText:
        return StartContainer(TContainerKind::TextBox, 0);
      case TElem::MasterPage:
        return StartContainer(TContainerKind::MasterPage, 0);
      case TElem::Equation:
        return Push(TRole::Equation);
      case TElem::Script:
        // The first script of an equation; its content is its text alone.
        if (parent != TRole::Equation || frames_.back().a != kNone) break;
        return Push(TRole::Script, static_cast<uint32_t>(nestedText_.size()));
      case TElem::Picture:
        return Push(TRole::Picture);
      case TElem::Image:
        if (parent == TRole::Picture) AddImage(attributes);
        break;
      case TElem::FieldBegin:
        BeginField(attributes);
        break;
      case TElem::FieldEnd:
        EndField();
        break;
      default:
        break;
    }
    Push(TRole::Other);
  }

  // ---- Paragraphs ----

  TParagraphInfo Info(uint32_t style, uint8_t heading) const {
    TParagraphInfo info;
    info.Heading = heading;
    if (style < styles_.size()) info.Style = styles_[style];
    return info;
  }

  void StartParagraph(const XML_Char** attributes) {
    if (paragraphs_.size() >= static_cast<size_t>(kMaxNestingDepth)) throw Exception(kNestedTooDeeply);
    const uint32_t style = Number(Attr(attributes, "Style"), kNone);
    const uint32_t shape = Number(Attr(attributes, "ParaShape"), kNone);
    const uint8_t heading = shape < headings_.size() ? headings_[shape] : 0;
    if (paragraphs_.empty() && contexts_.empty() && ops_.empty()) {
      sink_.BeginParagraph(Info(style, heading));
      paragraphs_.push_back({true, kNone});
    } else {
      PrepareBlock();
      paragraphs_.push_back({false, static_cast<uint32_t>(ops_.size())});
      AddOp(TOp::Paragraph, heading, style, kNone, kNone);
    }
    Push(TRole::Paragraph);
  }

  void EndParagraphElement() {
    TOpenParagraph& p = paragraphs_.back();
    if (p.linkDepth) EndLinkIn(p);
    if (p.streamed) {
      FlushText();
      sink_.EndParagraph();
    }
    paragraphs_.pop_back();
  }

  void FlushText() {
    if (pending_.empty()) return;
    sink_.Text(pending_.data(), pending_.size());
    pending_.clear();
  }

  void AppendText(const char* text, size_t length) {
    TOpenParagraph& p = paragraphs_.back();
    if (p.streamed) {
      // Handed on in pieces of about kTextPiece units, or as expat gave it.
      if (pending_.size() + length > kTextPiece) FlushText();
      const size_t old = pending_.size();
      AppendUtf8(pending_, text, length);
      Charge(pending_.size() - old);
      if (pending_.size() >= kTextPiece) FlushText();
      return;
    }
    const size_t old = nestedText_.size();
    AppendUtf8(nestedText_, text, length);
    const size_t added = nestedText_.size() - old;
    Charge(added);
    HeldText(p, old, added);
  }

  void AppendUnit(char16_t unit) {
    TOpenParagraph& p = paragraphs_.back();
    Charge(1);
    if (p.streamed) {
      pending_.push_back(unit);
      if (pending_.size() >= kTextPiece) FlushText();
    } else {
      nestedText_.push_back(unit);
      HeldText(p, nestedText_.size() - 1, 1);
    }
  }

  // Units at start of nestedText_ join the held paragraph's text: they
  // extend its last piece when they follow it there.
  void HeldText(const TOpenParagraph& p, size_t start, size_t count) {
    if (count == 0) return;
    TOpRecord& op = ops_[p.op];
    if (op.c != kNone) {
      TItem& last = items_[op.c];
      if (last.kind == TItemKind::Text && size_t{last.start} + last.count == start) {
        last.count += static_cast<uint32_t>(count);
        return;
      }
    }
    AddItem(op, {TItemKind::Text, static_cast<uint32_t>(start), static_cast<uint32_t>(count)});
  }

  void AddItem(TOpRecord& op, TItem item) {
    if (items_.size() >= kMaxHeldEvents)
      throw Exception(kDamagedDocument, "more than 2^22 pieces held in one paragraph");
    const auto index = static_cast<uint32_t>(items_.size());
    items_.push_back(item);
    if (op.c == kNone)
      op.b = index;
    else
      items_[op.c].next = index;
    op.c = index;
  }

  void CharChild(TElem elem, const XML_Char** attributes) {
    switch (elem) {
      case TElem::Tab:
        return AppendUnit(u'\t');
      case TElem::Hyphen:
        return AppendUnit(u'-');
      case TElem::Space:
        return AppendUnit(u' ');
      case TElem::FieldBegin:
        return BeginField(attributes);
      case TElem::FieldEnd:
        return EndField();
      default:
        return;
    }
  }

  // Fields nest; a hyperlink field's text is the paragraph's link (links do
  // not nest: one inside another is text of the outer one).
  void BeginField(const XML_Char** attributes) {
    if (paragraphs_.empty()) return;
    TOpenParagraph& p = paragraphs_.back();
    if (p.fieldDepth == UINT32_MAX) return;
    ++p.fieldDepth;
    const char* type = Attr(attributes, "Type");
    if (p.linkDepth || !type || !EqualsIgnoringCase(type, "Hyperlink")) return;
    const std::string url = HyperlinkUrl(Attr(attributes, "Command"));
    if (url.empty()) return;
    p.linkDepth = p.fieldDepth;
    if (p.streamed) {
      FlushText();
      sink_.BeginLink(url);
    } else {
      AddItem(ops_[p.op], {TItemKind::BeginLink, Keep(url), 0});
    }
  }

  void EndField() {
    if (paragraphs_.empty()) return;
    TOpenParagraph& p = paragraphs_.back();
    if (p.fieldDepth == 0) return;
    if (p.linkDepth == p.fieldDepth) EndLinkIn(p);
    --p.fieldDepth;
  }

  void EndLinkIn(TOpenParagraph& p) {
    p.linkDepth = 0;
    if (p.streamed) {
      FlushText();
      sink_.EndLink();
    } else {
      AddItem(ops_[p.op], {TItemKind::EndLink, 0, 0});
    }
  }

  // ---- Blocks ----

  void AddOp(TOp op, uint8_t flag = 0, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
    if (ops_.size() >= kMaxHeldEvents)
      throw Exception(kDamagedDocument, "more than 2^22 structure events held in one paragraph");
    const auto id = static_cast<uint32_t>(ops_.size());
    ops_.push_back({op, flag, a, b, c, d, kNone});
    if (tail_ == kAtStart)
      head_ = id;
    else
      ops_[tail_].next = id;
    tail_ = id;
  }

  uint32_t Keep(std::string_view s) {
    strings_.emplace_back(s);
    return static_cast<uint32_t>(strings_.size() - 1);
  }

  // A block about to be held where a table is open outside its cells (in a
  // damaged or unusual document) ends the table there: the block follows it,
  // and the cells after it make a table of their own with the same grid.
  void PrepareBlock() {
    if (contexts_.empty() || contexts_.back() != TContext::Table) return;
    TOpenTable& table = tables_.back();
    if (table.suspended) return;
    const uint32_t at = tail_;
    AddOp(TOp::EndTable);
    table.suspended = true;
    // Elements begun inside the table since its last event begin after the end.
    for (size_t i = frames_.size(); i-- > size_t{table.frame} + 1 && frames_[i].front == at;)
      frames_[i].front = tail_;
  }

  void StartTable(const XML_Char** attributes) {
    PrepareBlock();
    TOpenTable table;
    table.info = {Number(Attr(attributes, "RowCount"), 0), Number(Attr(attributes, "ColCount"), 0)};
    AddOp(TOp::BeginTable, 0, table.info.Rows, table.info.Cols);
    table.front = tail_;
    table.frame = static_cast<uint32_t>(frames_.size());
    tables_.push_back(table);
    contexts_.push_back(TContext::Table);
    Push(TRole::Table, static_cast<uint32_t>(tables_.size() - 1));
  }

  void StartCell(const XML_Char** attributes) {
    TOpenTable& table = tables_.back();
    if (table.suspended) {
      AddOp(TOp::BeginTable, 0, table.info.Rows, table.info.Cols);
      table.suspended = false;
    }
    // A zero span is one: the events know no empty cell.
    AddOp(TOp::BeginCell, Flag(Attr(attributes, "Header")), Number(Attr(attributes, "RowAddr"), 0),
          Number(Attr(attributes, "ColAddr"), 0), std::max(1u, Number(Attr(attributes, "RowSpan"), 1)),
          std::max(1u, Number(Attr(attributes, "ColSpan"), 1)));
    contexts_.push_back(TContext::Cell);
    Push(TRole::Cell);
  }

  void StartContainer(TContainerKind kind, uint32_t number) {
    PrepareBlock();
    AddOp(TOp::BeginContainer, static_cast<uint8_t>(kind), number);
    contexts_.push_back(TContext::Container);
    Push(TRole::Container);
  }

  // A caption belongs to the object whose shape description holds it (or to
  // its parent element); its paragraphs move to where that object began. A
  // table's captions make its one caption, right after its beginning.
  void StartCaption() {
    size_t object = frames_.size() - 1;
    if (frames_[object].role == TRole::ShapeObject) --object;
    if (frames_[object].role == TRole::Table) {
      const uint32_t before = tail_;
      if (tables_[frames_[object].a].captionLast == kNone)
        AddOp(TOp::BeginContainer, static_cast<uint8_t>(TContainerKind::Caption));
      contexts_.push_back(TContext::Caption);
      frames_.push_back({TRole::Caption, tail_, before, static_cast<uint32_t>(object)});
      return;
    }
    PrepareBlock();
    const uint32_t before = tail_;
    AddOp(TOp::BeginContainer, static_cast<uint8_t>(TContainerKind::Caption));
    contexts_.push_back(TContext::Caption);
    frames_.push_back({TRole::Caption, tail_, before, static_cast<uint32_t>(object)});
  }

  void EndCaption(const TFrame& caption) {
    contexts_.pop_back();
    TFrame& object = frames_[caption.b];
    const uint32_t before = caption.a;
    if (object.role == TRole::Table) {
      TOpenTable& table = tables_[object.a];
      if (table.captionLast == kNone) {
        const uint32_t last = tail_;
        AddOp(TOp::EndContainer);
        MoveAfter(before, table.front);
        table.captionLast = last;
      } else if (tail_ != before) {
        // A further caption joins the first, before its end.
        const uint32_t last = tail_;
        MoveAfter(before, table.captionLast);
        table.captionLast = last;
      }
      return;
    }
    AddOp(TOp::EndContainer);
    const uint32_t last = tail_;
    MoveAfter(before, object.front);
    object.front = last;
  }

  // Moves the held events after `before` (to the last) to stand right after
  // `to`, which precedes them: one splice, whatever their number.
  void MoveAfter(uint32_t before, uint32_t to) {
    if (before == tail_ || to == before) return;
    const uint32_t first = before == kAtStart ? head_ : ops_[before].next;
    const uint32_t last = tail_;
    if (before == kAtStart)
      head_ = kNone;
    else
      ops_[before].next = kNone;
    tail_ = before;
    if (to == kAtStart) {
      ops_[last].next = head_;
      head_ = first;
    } else {
      ops_[last].next = ops_[to].next;
      ops_[to].next = first;
    }
  }

  void AddImage(const XML_Char** attributes) {
    PrepareBlock();
    const uint32_t item = Number(Attr(attributes, "BinItem"), 0);
    std::string_view name, mediaType;
    if (item >= 1 && item <= binItems_.size()) {
      name = binItems_[item - 1].name;
      mediaType = binItems_[item - 1].mediaType;
    }
    AddOp(TOp::Image, 0, Keep(name), Keep(mediaType));
  }

  // Hands the held events on in order and empties the buffers.
  void Flush() {
    for (uint32_t id = head_; id != kNone; id = ops_[id].next) {
      const TOpRecord& op = ops_[id];
      switch (op.op) {
        case TOp::Paragraph:
          sink_.BeginParagraph(Info(op.a, op.flag));
          for (uint32_t i = op.b; i != kNone; i = items_[i].next) {
            const TItem& item = items_[i];
            if (item.kind == TItemKind::Text)
              sink_.Text(nestedText_.data() + item.start, item.count);
            else if (item.kind == TItemKind::BeginLink)
              sink_.BeginLink(strings_[item.start]);
            else
              sink_.EndLink();
          }
          sink_.EndParagraph();
          break;
        case TOp::BeginTable:
          sink_.BeginTable({op.a, op.b});
          break;
        case TOp::BeginCell:
          sink_.BeginCell({op.a, op.b, op.c, op.d, op.flag != 0});
          break;
        case TOp::EndCell:
          sink_.EndCell();
          break;
        case TOp::EndTable:
          sink_.EndTable();
          break;
        case TOp::BeginContainer:
          sink_.BeginContainer({static_cast<TContainerKind>(op.flag), op.a});
          break;
        case TOp::EndContainer:
          sink_.EndContainer();
          break;
        case TOp::Image:
          sink_.Image(strings_[op.a], strings_[op.b]);
          break;
        case TOp::Equation:
          sink_.Equation(std::u16string_view(nestedText_).substr(op.a, op.b));
          break;
      }
    }
    Release(ops_);
    Release(items_);
    Release(strings_);
    if (nestedText_.capacity() > (size_t{1} << 20))
      std::u16string().swap(nestedText_);
    else
      nestedText_.clear();
    head_ = kNone;
    tail_ = kAtStart;
    for (TFrame& frame : frames_) frame.front = kAtStart;
  }

  // Empties a buffer; one grown large by a big paragraph is given back.
  template <typename T>
  static void Release(std::vector<T>& v) {
    if (v.capacity() > 65536)
      std::vector<T>().swap(v);
    else
      v.clear();
  }

  struct TBinItem {
    std::string name, mediaType;
  };

  TDocumentSink& sink_;
  std::vector<TFrame> frames_;
  int skip_ = 0;  // depth inside an element whose content is ignored
  bool inHead_ = false;
  bool inSection_ = false;
  uint64_t units_ = 0;

  TMetadata metadata_;
  bool metadataSent_ = false;
  TElem summaryField_ = TElem::Other;
  std::string summaryText_;
  std::vector<std::string> styles_;
  std::vector<uint8_t> headings_;
  std::vector<TBinItem> binItems_;

  std::vector<TOpenParagraph> paragraphs_;
  std::vector<TOpenTable> tables_;
  std::vector<TContext> contexts_;
  std::u16string pending_;  // the streamed paragraph's text not yet handed on

  std::vector<TOpRecord> ops_;  // a list in order from head_
  uint32_t head_ = kNone;
  uint32_t tail_ = kAtStart;
  std::vector<TItem> items_;
  std::vector<std::string> strings_;
  std::u16string nestedText_;  // held paragraphs' text and equation scripts
};

// Stops a parse at the first element.
struct TRootSeen {
  bool hwpml;
};

class TRootProbe final : public TXmlHandler {
 public:
  void Start(const XML_Char* name, const XML_Char**) override {
    throw TRootSeen{std::strcmp(name, "HWPML") == 0};
  }
  void End() override {}
};

constexpr int32_t kProbeBytes = 65536;

}  // namespace

bool HasHwpmlStart(const uint8_t* head, size_t size) {
  const TEncoding e = ChooseEncoding(head, size);
  if (StartsWithAscii(head, size, e, "<?xml")) return IsXmlSpace(AsciiAt(head, size, e, 5));
  if (StartsWithAscii(head, size, e, "<HWPML")) {
    const int next = AsciiAt(head, size, e, 6);
    return IsXmlSpace(next) || next == '>' || next == '/';
  }
  return false;
}

bool HasHwpmlRoot(TStream& stream) {
  std::string bytes(kProbeBytes, '\0');
  stream.SetPosition(0);
  int32_t got = 0;
  while (got < kProbeBytes) {
    const int32_t n = stream.Read(bytes.data() + got, kProbeBytes - got);
    if (n <= 0) break;
    got += n;
  }
  bytes.resize(static_cast<size_t>(got));
  const auto* head = reinterpret_cast<const uint8_t*>(bytes.data());
  if (!HasHwpmlStart(head, bytes.size())) return false;
  const TEncoding e = ChooseEncoding(head, bytes.size());
  TMemoryStream probe(std::string_view(bytes).substr(e.skip));
  TRootProbe handler;
  try {
    TXmlParser parser(handler, nullptr, e.name);
    parser.AcceptKoreanEncodings();
    parser.Parse(probe);
  } catch (const TRootSeen& seen) {
    return seen.hwpml;
  } catch (const Exception&) {
  }
  return false;
}

void LoadHwpmlDocument(TStream& stream, TDocumentSink& sink) {
  uint8_t head[8] = {};
  stream.SetPosition(0);
  int32_t got = 0;
  while (got < static_cast<int32_t>(sizeof head)) {
    const int32_t n = stream.Read(head + got, static_cast<int32_t>(sizeof head) - got);
    if (n <= 0) break;
    got += n;
  }
  const TEncoding e = ChooseEncoding(head, static_cast<size_t>(got));
  stream.SetPosition(static_cast<int64_t>(e.skip));
  sink.BeginDocument(THwpFormat::Hwpml);
  THwpmlReader reader(sink);
  try {
    TXmlParser parser(reader, nullptr, e.name);
    parser.AcceptKoreanEncodings();
    parser.Parse(stream);
  } catch (const EStreamError& error) {
    if (std::string_view(error.what()) != kDamagedStream) throw;
    throw Exception(kDamagedDocument, error.Detail());
  }
  reader.Finish();
}

}  // namespace korvix
