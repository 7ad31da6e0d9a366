#include "render/json.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "base/utf.h"
#include "render/render.h"

namespace korvix {

namespace {

bool IsHigh(char16_t u) { return (u & 0xFC00) == 0xD800; }
bool IsLow(char16_t u) { return (u & 0xFC00) == 0xDC00; }

// s when it is valid UTF-8; otherwise a copy in scratch with every byte that
// is not part of a valid sequence replaced by U+FFFD.
std::string_view ValidUtf8(std::string_view s, std::string& scratch) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return s;
  scratch.assign(s.substr(0, i));
  while (i < s.size()) {
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      scratch += "\xEF\xBF\xBD";
      ++i;
    } else {
      scratch.append(s.substr(i, n));
      i += n;
    }
  }
  return scratch;
}

// A date as the model writes it: YYYY-MM-DD, optionally followed by
// THH:MM, :SS, a fraction and a zone (Z or +HH:MM).
bool IsIsoDate(std::string_view s) {
  size_t i = 0;
  const auto digits = [&](size_t n) {
    for (size_t k = 0; k < n; ++k, ++i)
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  const auto take = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  if (!(digits(4) && take('-') && digits(2) && take('-') && digits(2))) return false;
  if (i == s.size()) return true;
  if (!(take('T') && digits(2) && take(':') && digits(2))) return false;
  if (take(':')) {
    if (!digits(2)) return false;
    if (take('.')) {
      const size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      if (i == start) return false;
    }
  }
  if (i == s.size()) return true;
  if (take('Z')) return i == s.size();
  if (!(take('+') || take('-'))) return false;
  return digits(2) && take(':') && digits(2) && i == s.size();
}

}  // namespace

// ---------------------------------------------------------------------------
// TModelWriter

void TModelWriter::Require(bool ok, const char* what) const {
  if (!ok) throw std::logic_error(std::string("document event out of place: ") + what);
}

bool TModelWriter::InBlocks() const {
  if (frames_.empty()) return false;
  const TFrame top = Top();
  return top == TFrame::Section || top == TFrame::Cell || top == TFrame::Container || top == TFrame::Caption;
}

void TModelWriter::BeginBlock(const char* what) { Require(!closed_ && InBlocks(), what); }

void TModelWriter::OpenDocument() {
  if (begun_) return;
  begun_ = true;
  out_.BeginObject();
}

void TModelWriter::OpenSections() {
  OpenDocument();
  if (!metadata_) {
    metadata_ = true;
    out_.Key("metadata");
    out_.BeginObject();
    out_.EndObject();
  }
  if (!sections_) {
    sections_ = true;
    out_.Key("sections");
    out_.BeginArray();
  }
}

void TModelWriter::BeginDocument(THwpFormat format) {
  Require(!begun_ && !closed_, "BeginDocument");
  OpenDocument();
  if (const char* name = HwpFormatName(format)) {
    out_.Key("format");
    out_.String(name);
  }
}

void TModelWriter::Metadata(const TMetadata& m) {
  Require(begun_ && !metadata_ && !closed_, "Metadata");
  metadata_ = true;
  out_.Key("metadata");
  out_.BeginObject();
  std::string scratch;
  const auto text = [&](const char* key, const std::optional<std::string>& value) {
    if (!value) return;
    out_.Key(key);
    out_.String(ValidUtf8(*value, scratch));
  };
  text("title", m.Title);
  text("subject", m.Subject);
  text("author", m.Author);
  text("keywords", m.Keywords);
  text("comments", m.Comments);
  text("last_saved_by", m.LastSavedBy);
  // A date that is not ISO 8601 is left out rather than passed on.
  if (m.Created && IsIsoDate(*m.Created)) text("created", m.Created);
  if (m.Modified && IsIsoDate(*m.Modified)) text("modified", m.Modified);
  text("format_version", m.FormatVersion);
  if (m.Sections) {
    out_.Key("sections");
    out_.Int(*m.Sections);
  }
  if (m.Encrypted) {
    out_.Key("encrypted");
    out_.Bool(*m.Encrypted);
  }
  if (m.Distribution) {
    out_.Key("distribution");
    out_.Bool(*m.Distribution);
  }
  out_.EndObject();
}

void TModelWriter::BeginSection() {
  Require(begun_ && !closed_ && frames_.empty(), "BeginSection");
  OpenSections();
  out_.BeginObject();
  out_.Key("blocks");
  out_.BeginArray();
  frames_.push_back(TFrame::Section);
}

void TModelWriter::EndSection() {
  Require(!frames_.empty() && Top() == TFrame::Section, "EndSection");
  CloseTop();
}

void TModelWriter::BeginParagraph(const TParagraphInfo& info) {
  BeginBlock("BeginParagraph");
  out_.BeginObject();
  out_.Key("type");
  out_.String("paragraph");
  if (info.Heading > 0) {
    out_.Key("heading");
    out_.Int(std::min(info.Heading, 7));
  }
  if (!info.Style.empty()) {
    std::string scratch;
    out_.Key("style");
    out_.String(ValidUtf8(info.Style, scratch));
  }
  out_.Key("text");
  out_.BeginString();
  frames_.push_back(TFrame::Paragraph);
  points_ = 0;
  high_ = false;
  linkOpen_ = false;
  links_.clear();
}

void TModelWriter::Text(const char16_t* units, size_t count) {
  Require(!frames_.empty() && Top() == TFrame::Paragraph, "Text");
  if (count == 0) return;
  // Code points: every unit but the low half of a pair. Most pieces hold no
  // surrogate at all, which one pass the compiler vectorises tells.
  uint16_t surrogates = 0;
  for (size_t i = 0; i < count; ++i) surrogates |= static_cast<uint16_t>((units[i] & 0xF800) == 0xD800);
  size_t pairs = 0;
  if (surrogates != 0) {
    pairs = high_ && IsLow(units[0]) ? 1 : 0;
    for (size_t i = 1; i < count; ++i)
      pairs += static_cast<size_t>(IsLow(units[i])) & static_cast<size_t>(IsHigh(units[i - 1]));
  }
  points_ += count - pairs;
  high_ = IsHigh(units[count - 1]);
  out_.StringPiece(units, count);
}

void TModelWriter::BeginLink(std::string_view url) {
  Require(!frames_.empty() && Top() == TFrame::Paragraph && !linkOpen_, "BeginLink");
  std::string scratch;
  links_.push_back({points_, points_, std::string(ValidUtf8(url, scratch))});
  linkOpen_ = true;
}

void TModelWriter::EndOpenLink() {
  if (!linkOpen_) return;
  links_.back().end = points_;
  linkOpen_ = false;
}

void TModelWriter::EndLink() {
  Require(!frames_.empty() && Top() == TFrame::Paragraph && linkOpen_, "EndLink");
  EndOpenLink();
}

void TModelWriter::EndParagraph() {
  Require(!frames_.empty() && Top() == TFrame::Paragraph && !linkOpen_, "EndParagraph");
  CloseTop();
}

void TModelWriter::CloseParagraph() {
  EndOpenLink();
  out_.EndString();
  if (!links_.empty()) {
    out_.Key("links");
    out_.BeginArray();
    for (const TLink& link : links_) {
      out_.BeginObject();
      out_.Key("start");
      out_.Int(static_cast<int64_t>(link.start));
      out_.Key("end");
      out_.Int(static_cast<int64_t>(link.end));
      out_.Key("url");
      out_.String(link.url);
      out_.EndObject();
    }
    out_.EndArray();
  }
  out_.EndObject();
  links_.clear();
}

void TModelWriter::BeginTable(const TTableInfo& table) {
  BeginBlock("BeginTable");
  out_.BeginObject();
  out_.Key("type");
  out_.String("table");
  if (table.Rows > 0 && table.Cols > 0) {
    out_.Key("rows");
    out_.Int(table.Rows);
    out_.Key("cols");
    out_.Int(table.Cols);
  }
  tables_.push_back({table.Rows, table.Cols, 0, 0, false, false});
  frames_.push_back(TFrame::Table);
}

void TModelWriter::BeginCell(const TCellInfo& cell) {
  Require(!closed_ && !frames_.empty() && Top() == TFrame::Table, "BeginCell");
  TTable& table = tables_.back();
  if (table.caption) {
    out_.EndArray();
    table.caption = false;
  }
  if (!table.cells) {
    out_.Key("cells");
    out_.BeginArray();
    table.cells = true;
  }
  // Clipped to the declared grid; a dimension declared as 0 takes what the
  // cells need.
  const auto clip = [](uint32_t at, uint32_t span, uint32_t size, uint64_t& need, uint64_t& outAt,
                       uint64_t& outSpan) {
    outAt = size > 0 ? std::min(at, size - 1) : at;
    outSpan = std::max<uint32_t>(span, 1);
    if (size > 0) outSpan = std::min<uint64_t>(outSpan, size - outAt);
    need = std::max(need, outAt + outSpan);
  };
  uint64_t row, col, rowSpan, colSpan;
  clip(cell.Row, cell.RowSpan, table.rows, table.needRows, row, rowSpan);
  clip(cell.Col, cell.ColSpan, table.cols, table.needCols, col, colSpan);
  out_.BeginObject();
  out_.Key("row");
  out_.Int(static_cast<int64_t>(row));
  out_.Key("col");
  out_.Int(static_cast<int64_t>(col));
  out_.Key("rowspan");
  out_.Int(static_cast<int64_t>(rowSpan));
  out_.Key("colspan");
  out_.Int(static_cast<int64_t>(colSpan));
  if (cell.Header) {
    out_.Key("header");
    out_.Bool(true);
  }
  out_.Key("blocks");
  out_.BeginArray();
  frames_.push_back(TFrame::Cell);
}

void TModelWriter::EndCell() {
  Require(!frames_.empty() && Top() == TFrame::Cell, "EndCell");
  CloseTop();
}

void TModelWriter::EndTable() {
  Require(!frames_.empty() && Top() == TFrame::Table, "EndTable");
  CloseTop();
}

void TModelWriter::CloseTable() {
  const TTable& table = tables_.back();
  if (table.caption) out_.EndArray();
  if (!table.cells) {
    out_.Key("cells");
    out_.BeginArray();
  }
  out_.EndArray();
  if (table.rows == 0 || table.cols == 0) {
    out_.Key("rows");
    out_.Int(static_cast<int64_t>(table.rows > 0 ? table.rows : table.needRows));
    out_.Key("cols");
    out_.Int(static_cast<int64_t>(table.cols > 0 ? table.cols : table.needCols));
  }
  out_.EndObject();
  tables_.pop_back();
}

void TModelWriter::BeginContainer(const TContainerInfo& container) {
  if (container.Kind == TContainerKind::Caption && !frames_.empty() && Top() == TFrame::Table &&
      !tables_.back().cells) {
    Require(!closed_, "BeginContainer");
    // A table's captions: one array, before the cells.
    TTable& table = tables_.back();
    if (!table.caption) {
      out_.Key("caption");
      out_.BeginArray();
      table.caption = true;
    }
    frames_.push_back(TFrame::Caption);
    return;
  }
  BeginBlock("BeginContainer");
  out_.BeginObject();
  out_.Key("type");
  out_.String(ContainerKindName(container.Kind));
  if ((container.Kind == TContainerKind::Footnote || container.Kind == TContainerKind::Endnote) &&
      container.Number > 0) {
    out_.Key("number");
    out_.Int(container.Number);
  }
  out_.Key("blocks");
  out_.BeginArray();
  frames_.push_back(TFrame::Container);
}

void TModelWriter::EndContainer() {
  Require(!frames_.empty() && (Top() == TFrame::Container || Top() == TFrame::Caption), "EndContainer");
  CloseTop();
}

void TModelWriter::Image(std::string_view name, std::string_view mediaType) {
  BeginBlock("Image");
  std::string scratch;
  out_.BeginObject();
  out_.Key("type");
  out_.String("image");
  out_.Key("name");
  out_.String(ValidUtf8(name, scratch));
  out_.Key("media_type");
  out_.String(ValidUtf8(mediaType, scratch));
  out_.EndObject();
}

void TModelWriter::Equation(std::u16string_view script) {
  BeginBlock("Equation");
  out_.BeginObject();
  out_.Key("type");
  out_.String("equation");
  out_.Key("script");
  out_.BeginString();
  if (!script.empty()) out_.StringPiece(script.data(), script.size());
  out_.EndString();
  out_.EndObject();
}

void TModelWriter::EndDocument() {
  Require(begun_ && !closed_ && frames_.empty(), "EndDocument");
  OpenSections();
  out_.EndArray();
  out_.EndObject();
  closed_ = true;
}

void TModelWriter::CloseTop() {
  const TFrame frame = Top();
  switch (frame) {
    case TFrame::Paragraph:
      CloseParagraph();
      break;
    case TFrame::Table:
      CloseTable();
      break;
    case TFrame::Caption:
      break;  // the table closes its caption array
    case TFrame::Section:
    case TFrame::Cell:
    case TFrame::Container:
      out_.EndArray();
      out_.EndObject();
      break;
  }
  frames_.pop_back();
}

void TModelWriter::CloseAll() {
  while (!frames_.empty()) CloseTop();
  OpenSections();
  out_.EndArray();
}

void TModelWriter::Finish() {
  if (closed_) return;
  CloseAll();
  out_.EndObject();
  closed_ = true;
}

void TModelWriter::Abort(std::string_view message) {
  if (closed_) return;
  CloseAll();
  std::string scratch;
  out_.Key("error");
  out_.String(ValidUtf8(message, scratch));
  out_.EndObject();
  closed_ = true;
}

// ---------------------------------------------------------------------------
// The JSON text.

namespace {

// Compact JSON of a value stream, in pieces of about kChunk bytes; the
// top-level value ends with "\n". Escapes '"', '\\', the controls and U+2028
// and U+2029 (which JavaScript reads as line ends).
class TJsonText final : public TModelSink {
 public:
  explicit TJsonText(TByteSink& out) : out_(out), buffer_(kChunk + kRoom) {}

  void BeginObject() override { Open('{'); }
  void EndObject() override { Close('}'); }
  void BeginArray() override { Open('['); }
  void EndArray() override { Close(']'); }
  void Key(std::string_view key) override {
    Separate();
    Room(key.size() + 3);
    Put('"');
    Put(key);
    Put('"');
    Put(':');
    afterKey_ = true;
  }
  void String(std::string_view utf8) override {
    Separate();
    Put('"');
    size_t i = 0;
    while (i < utf8.size()) {
      // Runs of bytes that stand for themselves are copied at once.
      size_t run = i;
      while (run < utf8.size() && Plain(utf8, run)) ++run;
      while (i < run) {
        const size_t n = std::min(run - i, kChunk);
        Room(n);
        Put(utf8.substr(i, n));
        i += n;
      }
      if (i < utf8.size()) {
        const size_t n = static_cast<unsigned char>(utf8[i]) == 0xE2 ? 3 : 1;
        Room(8);
        Escape(n == 3 ? (utf8[i + 2] == '\xA8' ? 0x2028 : 0x2029) : static_cast<unsigned char>(utf8[i]));
        i += n;
      }
    }
    Put('"');
  }
  void BeginString() override {
    Separate();
    Room(1);
    Put('"');
    high_ = 0;
  }
  void StringPiece(const char16_t* units, size_t count) override {
    while (count > 0) {
      const size_t block = std::min(count, kBlock);
      Room(kBlockBytes);
      char* p = buffer_.data() + used_;
      size_t i = 0;
      while (i < block) {
        if (high_ == 0) {
          i += Utf16ToUtf8Run(units + i, block - i, p, TUtf8Stops::Json);
          if (i == block) break;
        }
        p = Unit(units[i], p);
        ++i;
      }
      used_ = static_cast<size_t>(p - buffer_.data());
      units += block;
      count -= block;
    }
  }
  void EndString() override {
    Room(4);
    char* p = buffer_.data() + used_;
    if (high_ != 0) p += PutUtf8(0xFFFD, p);
    high_ = 0;
    *p++ = '"';
    used_ = static_cast<size_t>(p - buffer_.data());
  }
  void Int(int64_t value) override {
    Separate();
    Room(24);
    char* at = buffer_.data() + used_;
    used_ += static_cast<size_t>(std::to_chars(at, at + 24, value).ptr - at);
  }
  void Bool(bool value) override {
    Separate();
    Room(5);
    Put(value ? std::string_view("true") : std::string_view("false"));
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  static constexpr size_t kBlock = 4096;
  // A unit writes at most 9 bytes (U+FFFD for a waiting high surrogate and a
  // 6-byte escape); a run of the converter may store a few bytes past what
  // it writes.
  static constexpr size_t kBlockBytes = 6 * kBlock + 16;
  static constexpr size_t kRoom = kBlockBytes + 64;
  static_assert(Utf8RunRoom(kBlock) <= kBlockBytes);

  // Whether the byte at i is written as it is (inside valid UTF-8).
  static bool Plain(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return false;
    if (c != 0xE2 || i + 2 >= s.size()) return true;
    return !(s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9'));
  }

  void Open(char c) {
    Separate();
    Room(1);
    Put(c);
    first_.push_back(true);
  }
  void Close(char c) {
    Room(2);
    Put(c);
    first_.pop_back();
    if (first_.empty()) {
      Put('\n');
      Flush();
    }
  }
  // The comma before a value that is not the first of its object or array.
  void Separate() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (first_.empty()) return;
    if (!first_.back()) {
      Room(1);
      Put(',');
    }
    first_.back() = false;
  }

  char* Unit(char16_t u, char* p) {
    if (high_ != 0) {
      const char16_t high = high_;
      high_ = 0;
      if (IsLow(u))
        return p + PutUtf8(0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (u - 0xDC00), p);
      p += PutUtf8(0xFFFD, p);
    }
    if (IsHigh(u)) {
      high_ = u;
      return p;
    }
    if (IsLow(u)) return p + PutUtf8(0xFFFD, p);
    if (u < 0x20 || u == '"' || u == '\\' || u == 0x2028 || u == 0x2029) return p + JsonEscape(u, p);
    return p + PutUtf8(u, p);
  }

  void Escape(char32_t c) { used_ += JsonEscape(c, buffer_.data() + used_); }

  // Makes room for n more bytes, handing on what the buffer holds when it is
  // past its chunk.
  void Room(size_t n) {
    if (used_ + n > buffer_.size() || used_ >= kChunk) Flush();
  }
  void Put(char c) { buffer_[used_++] = c; }
  void Put(std::string_view s) {
    std::memcpy(buffer_.data() + used_, s.data(), s.size());
    used_ += s.size();
  }
  void Flush() {
    if (used_ == 0) return;
    out_.Write(buffer_.data(), used_);
    used_ = 0;
  }

  TByteSink& out_;
  std::vector<char> buffer_;
  size_t used_ = 0;
  std::vector<bool> first_;  // per open object or array: no value yet
  bool afterKey_ = false;
  char16_t high_ = 0;
};

class TJsonRenderer final : public TRenderer {
 public:
  explicit TJsonRenderer(TByteSink& out) : text_(out), model_(text_) {}

  void BeginDocument(THwpFormat format) override { model_.BeginDocument(format); }
  void Metadata(const TMetadata& metadata) override { model_.Metadata(metadata); }
  void BeginSection() override { model_.BeginSection(); }
  void EndSection() override { model_.EndSection(); }
  void BeginParagraph(const TParagraphInfo& info) override { model_.BeginParagraph(info); }
  void Text(const char16_t* units, size_t count) override { model_.Text(units, count); }
  void BeginLink(std::string_view url) override { model_.BeginLink(url); }
  void EndLink() override { model_.EndLink(); }
  void EndParagraph() override { model_.EndParagraph(); }
  void BeginTable(const TTableInfo& table) override { model_.BeginTable(table); }
  void BeginCell(const TCellInfo& cell) override { model_.BeginCell(cell); }
  void EndCell() override { model_.EndCell(); }
  void EndTable() override { model_.EndTable(); }
  void BeginContainer(const TContainerInfo& container) override { model_.BeginContainer(container); }
  void EndContainer() override { model_.EndContainer(); }
  void Image(std::string_view name, std::string_view mediaType) override { model_.Image(name, mediaType); }
  void Equation(std::u16string_view script) override { model_.Equation(script); }
  void EndDocument() override { model_.EndDocument(); }
  void Finish() override { model_.Finish(); }
  void Abort(std::string_view message) override { model_.Abort(message); }

 private:
  TJsonText text_;
  TModelWriter model_;
};

}  // namespace

std::unique_ptr<TRenderer> MakeJsonRenderer(TByteSink& out, const TRenderOptions& options) {
  (void)options;
  return std::make_unique<TJsonRenderer>(out);
}

}  // namespace korvix
