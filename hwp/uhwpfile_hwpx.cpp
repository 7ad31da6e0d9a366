#include "hwp/uhwpfile_hwpx.h"

#include <expat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/exception.h"
#include "base/limits.h"
#include "base/utf.h"
#include "hwp/uhwpfile_eventskip.h"
#include "hwp/uhwpfile_hwpx_crypt.h"
#include "hwp/uhwpfile_pool.h"
#include "hwp/uhwpfile_xml.h"
#include "hwp/uhwpfile_xmlscan.h"
#include "render/text.h"
#include "storage/uvirtuallayer_stream.h"
#include "storage/uvirtuallayer_zip.h"

namespace korvix {
namespace {

constexpr std::string_view kMimeType = "application/hwp+zip";
constexpr const char* kMimeTypePath = "/mimetype";
constexpr const char* kContainerPath = "/META-INF/container.xml";
constexpr const char* kManifestPath = "/META-INF/manifest.xml";
constexpr std::string_view kPackageMediaType = "application/hwpml-package+xml";
constexpr std::string_view kParagraphNs2011 = "http://www.hancom.co.kr/hwpml/2011/paragraph";
constexpr std::string_view kParagraphNs2016 = "http://www.hancom.co.kr/hwpml/2016/paragraph";
constexpr std::string_view kManifestNs = "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0";
// Manifest items, spine references and encrypted entries kept from a package;
// a real one lists a few dozen.
constexpr size_t kMaxPackageItems = size_t{1} << 16;

// ---- XML names ----

struct TName {
  std::string_view uri;
  std::string_view local;
};

TName SplitName(const XML_Char* name) {
  const std::string_view whole(name);
  const size_t sep = whole.find(kNsSeparator);
  if (sep == std::string_view::npos) return {{}, whole};
  return {whole.substr(0, sep), whole.substr(sep + 1)};
}

// Both namespaces have the same length (asked of every element, so one
// length check before the bytes).
bool IsParagraphNs(std::string_view uri) {
  static_assert(kParagraphNs2011.size() == kParagraphNs2016.size());
  return uri.size() == kParagraphNs2011.size() &&
         (std::memcmp(uri.data(), kParagraphNs2011.data(), uri.size()) == 0 ||
          std::memcmp(uri.data(), kParagraphNs2016.data(), uri.size()) == 0);
}

// Whether an element's local name is `name` (a literal: the comparison is
// inlined, as it runs for every element).
template <size_t N>
bool Named(std::string_view local, const char (&name)[N]) {
  return local.size() == N - 1 && std::memcmp(local.data(), name, N - 1) == 0;
}

// The value of the attribute with this local name (any namespace), or null.
const XML_Char* Attribute(const XML_Char** attributes, std::string_view local) {
  for (size_t i = 0; attributes[i]; i += 2)
    if (SplitName(attributes[i]).local == local) return attributes[i + 1];
  return nullptr;
}

// ---- Attribute values ----

constexpr uint32_t kNone = UINT32_MAX;

// A count or an address: decimal digits (after spaces and a '+'), at most
// UINT32_MAX; anything else (absent, negative, not a number) is `otherwise`.
uint32_t ParseUnsigned(const XML_Char* value, uint32_t otherwise) {
  if (!value) return otherwise;
  const char* p = value;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '+') ++p;
  if (*p < '0' || *p > '9') return otherwise;
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(*p - '0'), kNone);
  return static_cast<uint32_t>(v);
}

// A span: as stored, a zero or missing one counts 1.
uint32_t ParseSpan(const XML_Char* value) { return std::max<uint32_t>(ParseUnsigned(value, 1), 1); }

bool IsTrue(const XML_Char* value) {
  return value && (std::string_view(value) == "1" || std::string_view(value) == "true");
}

// ---- Package documents ----

// META-INF/container.xml: the package document's path.
class TContainerHandler : public TXmlHandler {
 public:
  void Start(const XML_Char* name, const XML_Char** attributes) override {
    if (SplitName(name).local != "rootfile") return;
    const XML_Char* path = Attribute(attributes, "full-path");
    if (!path) return;
    const XML_Char* type = Attribute(attributes, "media-type");
    if (type && type == kPackageMediaType) {
      if (byType.empty()) byType = path;
    } else if (std::string_view(path).ends_with(".hpf") && byName.empty()) {
      byName = path;
    }
  }
  void End() override {}
  std::string byType, byName;
};

// Bytes kept of one metadata value; no real one comes near it.
constexpr size_t kMaxMetadataBytes = size_t{64} << 10;

struct TPackageItem {
  std::string href;
  std::string mediaType;
};

// The package document: manifest items, the spine, and the metadata
// (opf:title and the opf:meta elements by name).
class TPackageHandler : public TXmlHandler {
 public:
  void Start(const XML_Char* name, const XML_Char** attributes) override {
    const std::string_view local = SplitName(name).local;
    field_ = nullptr;
    if (local == "item") {
      const XML_Char* id = Attribute(attributes, "id");
      const XML_Char* href = Attribute(attributes, "href");
      const XML_Char* type = Attribute(attributes, "media-type");
      if (id && href && items.size() < kMaxPackageItems)
        items.emplace(id, TPackageItem{href, type ? type : ""});
    } else if (local == "itemref") {
      const XML_Char* idref = Attribute(attributes, "idref");
      if (idref && spine.size() < kMaxPackageItems) spine.emplace_back(idref);
    } else if (local == "title") {
      Collect(title);
    } else if (local == "meta") {
      const XML_Char* key = Attribute(attributes, "name");
      if (!key) return;
      const std::string_view k(key);
      if (k == "creator")
        Collect(creator);
      else if (k == "subject")
        Collect(subject);
      else if (k == "description")
        Collect(description);
      else if (k == "keyword" || k == "keywords")
        Collect(keywords);
      else if (k == "lastsaveby")
        Collect(lastSavedBy);
      else if (k == "CreatedDate")
        Collect(created);
      else if (k == "ModifiedDate")
        Collect(modified);
    }
  }
  void End() override { field_ = nullptr; }
  void Text(const XML_Char* text, int length) override {
    if (!field_) return;
    field_->append(text, std::min(static_cast<size_t>(length), kMaxMetadataBytes - field_->size()));
    if (field_->size() >= kMaxMetadataBytes) field_ = nullptr;
  }

  std::unordered_map<std::string, TPackageItem> items;
  std::vector<std::string> spine;
  // The first value of each (later ones are ignored).
  std::string title, creator, subject, description, keywords, lastSavedBy, created, modified;

 private:
  void Collect(std::string& field) {
    if (field.empty()) field_ = &field;
  }
  std::string* field_ = nullptr;
};

// META-INF/manifest.xml: the encryption data of each listed entry.
class TManifestHandler : public TXmlHandler {
 public:
  void Start(const XML_Char* name, const XML_Char** attributes) override {
    const TName n = SplitName(name);
    if (n.uri != kManifestNs) return;
    if (n.local == "file-entry") {
      const XML_Char* path = Attribute(attributes, "full-path");
      current_ = path ? TVirtualLayer_ZIP::CanonicalPath(path) : std::string();
    } else if (current_.empty() || (entries.size() >= kMaxPackageItems && !entries.count(current_))) {
      return;
    } else if (n.local == "encryption-data") {
      THwpxEncryption& e = entries[current_];
      if (const XML_Char* v = Attribute(attributes, "checksum")) DecodeBase64(v, e.Checksum);
    } else if (n.local == "algorithm") {
      if (const XML_Char* v = Attribute(attributes, "initialisation-vector"))
        DecodeBase64(v, entries[current_].InitialisationVector);
    } else if (n.local == "key-derivation") {
      THwpxEncryption& e = entries[current_];
      if (const XML_Char* v = Attribute(attributes, "salt")) DecodeBase64(v, e.Salt);
      if (const XML_Char* v = Attribute(attributes, "iteration-count")) {
        char* end = nullptr;
        const long long count = std::strtoll(v, &end, 10);
        e.IterationCount = count > 0 ? count : 0;
      }
    }
  }
  void End() override {}
  std::map<std::string, THwpxEncryption> entries;

 private:
  std::string current_;
};

// version.xml: the format version the package was written in, as
// "major.minor.micro.buildNumber" (the parts it gives, in that order).
class TVersionHandler : public TXmlHandler {
 public:
  void Start(const XML_Char* name, const XML_Char** attributes) override {
    if (SplitName(name).local != "HCFVersion" || !version.empty()) return;
    for (const char* part : {"major", "minor", "micro", "buildNumber"}) {
      const uint32_t v = ParseUnsigned(Attribute(attributes, part), kNone);
      if (v == kNone) break;
      if (!version.empty()) version += '.';
      version += std::to_string(v);
    }
  }
  void End() override {}
  std::string version;
};

// Style and paragraph-shape ids a header may define (a real one defines a
// few dozen of each).
constexpr uint32_t kMaxStyleIds = 65535;

// What paragraphs name by id in header.xml: each paragraph shape's outline
// level (1..7 for an hh:heading of type OUTLINE at level 0..6; 0 otherwise)
// and each style's name.
struct TStyles {
  std::vector<uint8_t> headings;
  std::vector<std::string> names;

  uint8_t Heading(const XML_Char* paraPr) const {
    const uint32_t id = ParseUnsigned(paraPr, kNone);
    return id < headings.size() ? headings[id] : 0;
  }
  // The style's index + 1; 0 for none.
  uint16_t Style(const XML_Char* style) const {
    const uint32_t id = ParseUnsigned(style, kNone);
    return id < names.size() && !names[id].empty() ? static_cast<uint16_t>(id + 1) : 0;
  }
};

class THeaderHandler : public TXmlHandler {
 public:
  explicit THeaderHandler(TStyles& styles) : styles_(styles) {}
  void Start(const XML_Char* name, const XML_Char** attributes) override {
    ++depth_;
    const std::string_view local = SplitName(name).local;
    if (local == "paraPr") {
      paraPr_ = ParseUnsigned(Attribute(attributes, "id"), kNone);
      paraPrDepth_ = depth_;
      heading_ = false;
    } else if (local == "heading" && paraPr_ < kMaxStyleIds && !heading_) {
      // The first hh:heading of the shape (a switch may repeat it).
      heading_ = true;
      const XML_Char* type = Attribute(attributes, "type");
      const uint32_t level = ParseUnsigned(Attribute(attributes, "level"), kNone);
      if (type && std::string_view(type) == "OUTLINE" && level <= 6) {
        if (styles_.headings.size() <= paraPr_) styles_.headings.resize(paraPr_ + 1);
        styles_.headings[paraPr_] = static_cast<uint8_t>(level + 1);
      }
    } else if (local == "style") {
      const uint32_t id = ParseUnsigned(Attribute(attributes, "id"), kNone);
      // Its name, else its English name.
      const XML_Char* styleName = Attribute(attributes, "name");
      if (!styleName || !*styleName) styleName = Attribute(attributes, "engName");
      if (id < kMaxStyleIds && styleName) {
        if (styles_.names.size() <= id) styles_.names.resize(id + 1);
        styles_.names[id] = styleName;
      }
    }
  }
  void End() override {
    if (depth_-- == paraPrDepth_) paraPr_ = kNone;
  }

 private:
  TStyles& styles_;
  int depth_ = 0;
  int paraPrDepth_ = -1;
  uint32_t paraPr_ = kNone;
  bool heading_ = false;
};

// Leading and trailing white space removed.
std::string_view Trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A date as ISO 8601 ("YYYY-MM-DD", optionally "THH:MM[:SS[.fraction]]" and
// "Z" or "+HH:MM"; a space instead of the T is accepted), or nothing.
std::optional<std::string> IsoDate(std::string_view s) {
  s = Trimmed(s);
  const auto digits = [&](size_t at, size_t count) {
    if (at + count > s.size()) return false;
    for (size_t i = at; i < at + count; ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  if (!digits(0, 4) || s.size() < 10 || s[4] != '-' || !digits(5, 2) || s[7] != '-' || !digits(8, 2))
    return std::nullopt;
  std::string out(s.substr(0, 10));
  size_t at = 10;
  if (at < s.size()) {
    if ((s[at] != 'T' && s[at] != ' ') || !digits(at + 1, 2) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(at + 4, 2))
      return std::nullopt;
    out += 'T';
    out += s.substr(at + 1, 5);
    at += 6;
    if (at < s.size() && s[at] == ':') {
      if (!digits(at + 1, 2)) return std::nullopt;
      out += s.substr(at, 3);
      at += 3;
      if (at < s.size() && s[at] == '.') {
        size_t end = at + 1;
        while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
        if (end == at + 1) return std::nullopt;
        out += s.substr(at, end - at);
        at = end;
      }
    }
    if (at < s.size() && s[at] == 'Z') {
      out += 'Z';
      ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
      if (!digits(at + 1, 2) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(at + 4, 2))
        return std::nullopt;
      out += s.substr(at, 6);
      at += 6;
    }
    if (at != s.size()) return std::nullopt;
  }
  return out;
}

// "sectionN.xml", any N of digits, any case.
bool IsSectionName(std::string_view name) {
  constexpr std::string_view kHead = "section";
  constexpr std::string_view kTail = ".xml";
  if (name.size() <= kHead.size() + kTail.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < kHead.size(); ++i)
    if (lower(name[i]) != kHead[i]) return false;
  for (size_t i = 0; i < kTail.size(); ++i)
    if (lower(name[name.size() - kTail.size() + i]) != kTail[i]) return false;
  const std::string_view digits = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view LastComponent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// ---- Document structure held until it may be delivered ----

// A collector holds what a top-level paragraph contains until the paragraph
// ends (its own text comes first): items in reading order, one per event
// that opens or closes a structure or stands alone; a paragraph is one item.
enum class TItemOp : uint8_t {
  Paragraph,       // flag: outline level; style: style index + 1; a, b: text; c, d: marks
  Equation,        // a, b: script in the text
  Image,           // a: name, b: media type (strings; kNone for none)
  BeginTable,      // a, b: declared rows, columns
  EndTable,        //
  BeginCell,       // a, b: row, column; c, d: row span, column span; flag: header
  EndCell,         //
  BeginContainer,  // flag: TContainerKind; a: number
  EndContainer,    //
  MasterPage,      // a: the page (index into the collector's pages)
};

struct TItem {
  TItemOp op = TItemOp::Paragraph;
  uint8_t flag = 0;
  uint16_t style = 0;
  uint32_t a = 0, b = 0, c = 0, d = 0;
  uint32_t next = kNone;  // the next item in reading order, in a collector's list
};

// Items in blocks, so that a long list grows without copying itself (and
// without holding twice its size while it does).
class TItemList {
 public:
  size_t size() const { return size_; }
  TItem& operator[](size_t i) { return blocks_[i >> kShift][i & kMask]; }
  const TItem& operator[](size_t i) const { return blocks_[i >> kShift][i & kMask]; }
  void push_back(const TItem& item) {
    if ((size_ >> kShift) == blocks_.size()) blocks_.push_back(std::make_unique<TItem[]>(kBlock));
    (*this)[size_] = item;
    ++size_;
  }
  // Keeps the first block.
  void clear() {
    if (blocks_.size() > 1) blocks_.resize(1);
    size_ = 0;
  }

 private:
  static constexpr size_t kShift = 12;
  static constexpr size_t kBlock = size_t{1} << kShift;
  static constexpr size_t kMask = kBlock - 1;
  std::vector<std::unique_ptr<TItem[]>> blocks_;
  size_t size_ = 0;
};

// A link starts or (url kNone) ends at this unit of its paragraph's text.
struct TMark {
  uint32_t at;
  uint32_t url;  // index into strings
};

// The text (closed paragraphs, equation scripts), marks and strings that
// held items refer to.
struct THeldData {
  std::u16string text;
  std::vector<TMark> marks;
  std::vector<std::string> strings;
};

// A master page read once and replayed at every reference.
struct TRecording {
  std::vector<TItem> items;  // in order
  THeldData data;
  size_t paragraphs = 0;
};

// Delivers items and streamed paragraphs to a document sink, keeping the
// events well nested whatever a damaged part holds: content standing in a
// table outside any cell ends the table (it goes on, opened again, at its
// next cell), a cell outside a table is no cell (its content stays), and a
// caption that cannot be its table's is a block of its own.
class TStructureWriter {
 public:
  TStructureWriter(TDocumentSink& sink, const TStyles& styles) : sink_(sink), styles_(styles) {
    frames_.reserve(kMaxXmlDepth + 1);
  }

  void BeginParagraph(uint8_t heading, uint16_t style) {
    Block();
    info_.Heading = heading;
    if (style)
      info_.Style.assign(styles_.names[style - 1]);
    else
      info_.Style.clear();
    sink_.BeginParagraph(info_);
  }
  void Text(const char16_t* units, size_t count) {
    if (count) sink_.Text(units, count);
  }
  void BeginLink(std::string_view url) {
    EndLink();
    sink_.BeginLink(url);
    link_ = true;
  }
  void EndLink() {
    if (!link_) return;
    link_ = false;
    sink_.EndLink();
  }
  void EndParagraph() {
    EndLink();
    sink_.EndParagraph();
  }
  // Text with its link marks (offsets into text).
  void MarkedText(const char16_t* text, size_t length, const TMark* marks, size_t count,
                  const std::vector<std::string>& strings) {
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
      const size_t to = std::min<size_t>(marks[i].at, length);
      if (to > at) Text(text + at, to - at);
      at = std::max(at, to);
      if (marks[i].url == kNone)
        EndLink();
      else
        BeginLink(strings[marks[i].url]);
    }
    Text(text + at, length - at);
  }
  void Paragraph(const TItem& item, const char16_t* text, size_t length, const TMark* marks, size_t count,
                 const std::vector<std::string>& strings) {
    BeginParagraph(item.flag, item.style);
    MarkedText(text, length, marks, count, strings);
    EndParagraph();
  }

  void Item(const TItem& item, const THeldData& data, const std::vector<const TRecording*>& pages) {
    switch (item.op) {
      case TItemOp::Paragraph:
        Paragraph(item, data.text.data() + item.a, item.b, data.marks.data() + item.c, item.d, data.strings);
        break;
      case TItemOp::Equation:
        Block();
        sink_.Equation(std::u16string_view(data.text.data() + item.a, item.b));
        break;
      case TItemOp::Image:
        Block();
        sink_.Image(item.a == kNone ? std::string_view() : std::string_view(data.strings[item.a]),
                    item.b == kNone ? std::string_view() : std::string_view(data.strings[item.b]));
        break;
      case TItemOp::BeginTable:
        Block();
        frames_.push_back({TFrame::Table, true, false, item.a, item.b});
        sink_.BeginTable(TTableInfo{item.a, item.b});
        break;
      case TItemOp::BeginCell:
        BeginCell(TCellInfo{item.a, item.b, item.c, item.d, item.flag != 0});
        break;
      case TItemOp::BeginContainer:
        BeginContainer(TContainerInfo{static_cast<TContainerKind>(item.flag), item.a});
        break;
      case TItemOp::EndTable:
      case TItemOp::EndCell:
      case TItemOp::EndContainer:
        End();
        break;
      case TItemOp::MasterPage: {
        const TRecording& page = *pages[item.a];
        BeginContainer(TContainerInfo{TContainerKind::MasterPage, 0});
        const size_t depth = frames_.size();
        for (const TItem& i : page.items) Item(i, page.data, pages);
        while (frames_.size() > depth) End();
        End();
        break;
      }
    }
  }

  // Closes what a part left open.
  void Finish() {
    while (!frames_.empty()) End();
  }

 private:
  struct TFrame {
    enum TKind : uint8_t { Table, Cell, Container, Dropped } kind;
    bool open;   // Table: begun and not ended
    bool cells;  // Table: a cell has begun since it opened
    uint32_t rows, cols;
  };

  TFrame* Top() {
    for (size_t i = frames_.size(); i-- > 0;)
      if (frames_[i].kind != TFrame::Dropped) return &frames_[i];
    return nullptr;
  }

  // Before a block: a table it would stand in directly ends. Of tables
  // standing directly in one another only the innermost can be open (a
  // table begins as a block, which ends the one it stands in; only the
  // innermost is opened again, by its next cell), so only it is looked at,
  // whatever the depth.
  void Block() {
    TFrame* table = Top();
    if (!table || table->kind != TFrame::Table || !table->open) return;
    table->open = false;
    sink_.EndTable();
  }

  void BeginCell(const TCellInfo& cell) {
    TFrame* table = Top();
    if (!table || table->kind != TFrame::Table) {
      frames_.push_back({TFrame::Dropped, false, false, 0, 0});
      return;
    }
    if (!table->open) {
      table->open = true;
      sink_.BeginTable(TTableInfo{table->rows, table->cols});
    }
    table->cells = true;
    frames_.push_back({TFrame::Cell, false, false, 0, 0});
    sink_.BeginCell(cell);
  }

  void BeginContainer(const TContainerInfo& container) {
    const TFrame* table = Top();
    const bool tableCaption = container.Kind == TContainerKind::Caption && table &&
                              table->kind == TFrame::Table && table->open && !table->cells;
    if (!tableCaption) Block();
    frames_.push_back({TFrame::Container, false, false, 0, 0});
    sink_.BeginContainer(container);
  }

  void End() {
    if (frames_.empty()) return;
    const TFrame f = frames_.back();
    frames_.pop_back();
    switch (f.kind) {
      case TFrame::Table:
        if (f.open) sink_.EndTable();
        break;
      case TFrame::Cell:
        sink_.EndCell();
        break;
      case TFrame::Container:
        sink_.EndContainer();
        break;
      case TFrame::Dropped:
        break;
    }
  }

  TDocumentSink& sink_;
  const TStyles& styles_;
  TParagraphInfo info_;
  std::vector<TFrame> frames_;
  bool link_ = false;
};

// Paragraphs one collector may hold at once (those nested in one top-level
// paragraph, or the paragraphs of one master page), and the paragraphs all
// cached master pages of a load may hold together; a paragraph costs bytes
// even when empty, so a bound on text alone would not bound them.
constexpr size_t kMaxHeldParagraphs = size_t{1} << 20;
// Items one collector may hold at once: a table of a million empty cells
// (three items a cell) fits.
constexpr size_t kMaxHeldItems = size_t{1} << 22;
// Items master-page references may replay in one load.
constexpr int64_t kMaxReplayedItems = int64_t{1} << 26;
// Units of its own text up to which the outermost paragraph is held until it
// ends (then written whole); beyond, it is written as it comes.
constexpr size_t kHeldOwnText = size_t{1} << 20;

// What one load has collected, shared by all its collectors (and threads):
// every unit put into a paragraph or an equation's script, streamed out or
// held, a master page's units once when it is read and again at every
// reference that replays it. The total stays within the document text bound,
// so text held by collectors and in the master-page cache is bounded before
// it is ever written.
struct TTextBudget {
  std::atomic<int64_t> units{0};
  std::atomic<int64_t> cachedParagraphs{0};
  std::atomic<int64_t> replayedItems{0};

  void Charge(size_t count) {
    const auto n = static_cast<int64_t>(count);
    if (units.fetch_add(n, std::memory_order_relaxed) + n > kMaxTextUnits) throw Exception(kTextTooLarge);
  }
};

// What the collectors of a load look up: styles and outline levels (empty
// when only the text is read) and the package's items (for pictures).
struct TReadContext {
  const TStyles& styles;
  const std::unordered_map<std::string, TPackageItem>& items;
  bool structure;
};

// Collects the structure of one part in reading order: a paragraph's own
// text first, then what it contains (tables, notes, boxes, pictures, master
// pages), depth first; a caption moves in front of the other content of its
// object (right after the table's start, the picture or the equation, or
// before a box's text). Every element that opens a structure adds an item
// when it starts, so items stand in start-tag order, and a paragraph's text
// fills its item as it comes. With a writer, the items go out whenever no
// paragraph and no structure is open (so at the end of every top-level
// paragraph), and the outermost paragraph's own text streams once it is
// long: nothing can precede it any more. Without a writer (a master page,
// replayed at each reference) everything is kept. The items form a list in
// reading order, so that moving a caption's items is one splice, whatever
// their number.
class TSectionCollector : public TXmlHandler {
 public:
  using TMasterPages = std::function<const TRecording*(const std::string& idRef)>;

  TSectionCollector(TStructureWriter* writer, TMasterPages masterPages, TTextBudget& budget,
                    const TReadContext& context)
      : writer_(writer), masterPages_(std::move(masterPages)), budget_(budget), context_(context) {
    stack_.reserve(kMaxXmlDepth + 1);
  }

  void Start(const XML_Char* name, const XML_Char** attributes) override {
    if (skip_ > 0) {
      ++skip_;
      return;
    }
    const TName n = SplitName(name);
    const bool hp = IsParagraphNs(n.uri);
    const TKind top = stack_.empty() ? TKind::Other : stack_.back().kind;
    if (top == TKind::T) {
      // Inside hp:t only these give text; their content and that of any
      // other element (line breaks, marks) is ignored.
      if (hp) {
        if (n.local == "tab")
          AppendUnit(u'\t');
        else if (n.local == "hyphen")
          AppendUnit(u'-');
        else if (n.local == "nbSpace" || n.local == "fwSpace")
          AppendUnit(u' ');
      }
      skip_ = 1;
      return;
    }
    if (top == TKind::Switch) {
      if (!(hp && n.local == "default")) {
        skip_ = 1;
        return;
      }
      Push(TKind::Other);
      return;
    }
    if (top == TKind::Script || top == TKind::Command) {
      skip_ = 1;
      return;
    }
    if (!hp) {
      // The picture's binary item.
      if (top == TKind::Pic && n.local == "img") SetImage(Attribute(attributes, "binaryItemIDRef"));
      Push(TKind::Other);
      return;
    }
    // By length first: most elements are hp:run, hp:t, hp:p and line segments.
    const std::string_view local = n.local;
    switch (local.size()) {
      case 1:
        if (local[0] == 'p') return StartParagraph(attributes);
        if (local[0] == 't') return Push(TKind::T);
        break;
      case 2:
        if (Named(local, "tr")) {
          if (top != TKind::Table) break;
          ++stack_.back().rows;
          return Push(TKind::Row);
        }
        if (Named(local, "tc") && (top == TKind::Table || top == TKind::Row))
          return StartCell(attributes, top);
        break;
      case 3:
        if (Named(local, "run")) break;
        if (Named(local, "tbl")) return StartTable(attributes);
        if (Named(local, "pic")) {
          const uint64_t item = NewItem(TItemOp::Image);
          Item(item).a = Item(item).b = kNone;
          return Push(TKind::Pic, item);
        }
        break;
      case 5:
        if (Named(local, "secPr")) return Push(TKind::SecPr);
        break;
      case 6:
        if (Named(local, "header")) return StartContainer(TContainerKind::Header, 0);
        if (Named(local, "footer")) return StartContainer(TContainerKind::Footer, 0);
        if (Named(local, "switch")) return Push(TKind::Switch);
        if (Named(local, "script") && top == TKind::Equation) {
          script_.clear();
          stack_.push_back({Last(), stack_.back().front, 0, 0, TKind::Script, false, false});
          return;
        }
        break;
      case 7:
        if (Named(local, "caption")) return StartContainer(TContainerKind::Caption, 0, TKind::Caption);
        if (Named(local, "endNote"))
          return StartContainer(TContainerKind::Endnote, Number(Attribute(attributes, "number")));
        break;
      case 8:
        if (Named(local, "cellAddr") || Named(local, "cellSpan")) {
          if (top == TKind::Cell && context_.structure) CellAddress(Named(local, "cellAddr"), attributes);
          break;
        }
        if (Named(local, "drawText")) return StartContainer(TContainerKind::TextBox, 0);
        if (Named(local, "footNote"))
          return StartContainer(TContainerKind::Footnote, Number(Attribute(attributes, "number")));
        if (Named(local, "equation")) return Push(TKind::Equation, NewItem(TItemOp::Equation));
        if (Named(local, "fieldEnd")) EndLinkOf(Attribute(attributes, "beginIDRef"));
        break;
      case 10:
        if (Named(local, "fieldBegin")) return StartField(attributes);
        if (Named(local, "masterPage") && top == TKind::SecPr && masterPages_) ReplayMasterPage(attributes);
        break;
      case 11:
        if (Named(local, "stringParam") && field_ && !commandSeen_) {
          const XML_Char* param = Attribute(attributes, "name");
          if (param && std::string_view(param) == "Command") {
            commandSeen_ = true;
            return Push(TKind::Command);
          }
        }
        break;
      case 13:
        if (Named(local, "hiddenComment")) return StartContainer(TContainerKind::Comment, 0);
        break;
      default:
        break;
    }
    Push(TKind::Other);
  }

  void End() override {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    if (stack_.empty()) return;
    const TKind kind = stack_.back().kind;
    if (kind == TKind::Other || kind == TKind::T)
      stack_.pop_back();
    else
      EndStructure();
    if (open_.empty() && pending_ == 0 && head_ != kEnd && writer_) Flush();
  }

  void Text(const XML_Char* text, int length) override {
    if (skip_ > 0 || stack_.empty()) return;
    const TKind kind = stack_.back().kind;
    if (kind == TKind::T) {
      if (!open_.empty()) AppendText(text, static_cast<size_t>(length));
    } else if (kind == TKind::Script) {
      // Its line breaks kept (expat hands out whole characters).
      const std::u16string units = Utf8ToUtf16(std::string_view(text, static_cast<size_t>(length)));
      budget_.Charge(units.size());
      script_ += units;
    } else if (kind == TKind::Command) {
      budget_.Charge(static_cast<size_t>(length));
      command_.append(text, static_cast<size_t>(length));
    }
  }

  // After the part: what is still held goes out, and what a broken part
  // left open is closed.
  void Finish() {
    if (!writer_) return;
    if (head_ != kEnd) Flush();
    writer_->Finish();
  }

  // The items kept (no writer), in order.
  TRecording TakeRecording() {
    TRecording recording;
    recording.items.reserve(items_.size());
    for (uint32_t i = head_; i != kEnd; i = items_[i].next) recording.items.push_back(items_[i]);
    recording.data = std::move(data_);
    recording.paragraphs = heldParagraphs_;
    return recording;
  }

 private:
  enum class TKind : uint8_t {
    Other,
    P,
    T,
    Caption,
    Switch,
    SecPr,
    Table,
    Row,
    Cell,
    Container,
    Pic,
    Equation,
    Script,
    Field,
    Command
  };
  // Item numbers are absolute (items_[0] is number base_); these two are
  // none: the streamed outermost paragraph, and the start of the list.
  static constexpr uint64_t kStreamed = UINT64_MAX;
  static constexpr uint64_t kHead = UINT64_MAX - 1;
  static constexpr uint32_t kEnd = kNone;
  struct TFrame {
    // The item last in the list when this element started, or kHead; and
    // its own first item (the equation's, for a script), or the same.
    uint64_t start;
    uint64_t front;
    uint32_t rows;   // Table: hp:tr begun; Row: hp:tc begun
    uint32_t cells;  // Table: hp:tc begun directly inside
    TKind kind;
    bool holds;         // opens a structure (counted in pending_)
    bool repeatHeader;  // Table: its header cells repeat (only then are they header cells)
  };
  // An open paragraph's own text and link marks (offsets into the text) and
  // the field id of its open link.
  struct TOpen {
    std::u16string text;
    std::vector<TMark> marks;
    std::string link;
    bool linked = false;
  };

  uint64_t Last() const { return tail_ == kEnd ? kHead : base_ + tail_; }

  void Push(TKind kind) {
    const uint64_t last = Last();
    stack_.push_back({last, last, 0, 0, kind, false, false});
  }
  // An element that opens a structure with `item`, its first (just added).
  void Push(TKind kind, uint64_t item) {
    ++pending_;
    stack_.push_back({previous_, item, 0, 0, kind, true, false});
  }

  TItem& Item(uint64_t number) { return items_[number - base_]; }

  uint64_t NewItem(TItemOp op) {
    if (items_.size() >= kMaxHeldItems)
      throw EStreamError(kDamagedStream, "more than 2^22 structure items held at once");
    TItem item;
    item.op = op;
    items_.push_back(item);
    const auto index = static_cast<uint32_t>(items_.size() - 1);
    previous_ = Last();
    if (tail_ == kEnd)
      head_ = index;
    else
      items_[tail_].next = index;
    tail_ = index;
    return base_ + index;
  }

  void HoldParagraphs(size_t count) {
    if (count > kMaxHeldParagraphs - heldParagraphs_)
      throw EStreamError(kDamagedStream, "more than 2^20 paragraphs held at once");
    heldParagraphs_ += count;
  }

  void StartParagraph(const XML_Char** attributes) {
    HoldParagraphs(1);
    const uint64_t item = NewItem(TItemOp::Paragraph);
    if (context_.structure) {
      TItem& p = Item(item);
      p.flag = context_.styles.Heading(Attribute(attributes, "paraPrIDRef"));
      p.style = context_.styles.Style(Attribute(attributes, "styleIDRef"));
    }
    const size_t depth = open_.size();
    open_.push_back(item);
    if (opened_.size() <= depth) {
      opened_.emplace_back();
    } else {
      TOpen& o = opened_[depth];
      if (o.text.capacity() > 65536)
        std::u16string().swap(o.text);
      else
        o.text.clear();
      o.marks.clear();
      o.linked = false;
    }
    // What it contains stands after its own item.
    stack_.push_back({Last(), item, 0, 0, TKind::P, false, false});
  }

  void EndParagraph() {
    const uint64_t item = open_.back();
    TOpen& own = opened_[open_.size() - 1];
    open_.pop_back();
    if (item == kStreamed) {
      writer_->EndParagraph();
      return;
    }
    TItem& p = Item(item);
    if (writer_ && open_.empty() && pending_ == 0) {
      // The outermost paragraph, about to go out: its text stays where it is.
      p.a = kNone;
      return;
    }
    p.a = static_cast<uint32_t>(data_.text.size());
    p.b = static_cast<uint32_t>(own.text.size());
    p.c = static_cast<uint32_t>(data_.marks.size());
    p.d = static_cast<uint32_t>(own.marks.size());
    data_.text += own.text;
    data_.marks.insert(data_.marks.end(), own.marks.begin(), own.marks.end());
  }

  void EndStructure() {
    const TFrame frame = stack_.back();
    stack_.pop_back();
    switch (frame.kind) {
      case TKind::P:
        EndParagraph();
        break;
      case TKind::Table:
        NewItem(TItemOp::EndTable);
        break;
      case TKind::Cell:
        NewItem(TItemOp::EndCell);
        break;
      case TKind::Container:
        NewItem(TItemOp::EndContainer);
        break;
      case TKind::Caption:
        NewItem(TItemOp::EndContainer);
        MoveToFront(frame.start, CaptionPlace());
        break;
      case TKind::Script: {
        TItem& equation = Item(frame.front);
        equation.a = static_cast<uint32_t>(data_.text.size());
        equation.b = static_cast<uint32_t>(script_.size());
        data_.text += script_;
        break;
      }
      case TKind::Field:
        EndField();
        break;
      default:
        break;
    }
    if (frame.holds) --pending_;
  }

  // Where a caption that just ended goes: right after its table's start,
  // in front of a picture or an equation, at the front of what any other
  // element holds.
  uint64_t CaptionPlace() const {
    if (stack_.empty()) return kHead;
    const TFrame& parent = stack_.back();
    return parent.kind == TKind::Pic || parent.kind == TKind::Equation ? parent.start : parent.front;
  }

  uint32_t Number(const XML_Char* value) const { return context_.structure ? ParseUnsigned(value, 0) : 0; }

  void StartTable(const XML_Char** attributes) {
    const uint64_t item = NewItem(TItemOp::BeginTable);
    if (context_.structure) {
      Item(item).a = ParseUnsigned(Attribute(attributes, "rowCnt"), 0);
      Item(item).b = ParseUnsigned(Attribute(attributes, "colCnt"), 0);
    }
    Push(TKind::Table, item);
    stack_.back().repeatHeader = context_.structure && IsTrue(Attribute(attributes, "repeatHeader"));
  }

  // hp:cellAddr or hp:cellSpan of the open cell.
  void CellAddress(bool address, const XML_Char** attributes) {
    TItem& cell = Item(stack_.back().front);
    if (address) {
      cell.a = ParseUnsigned(Attribute(attributes, "rowAddr"), cell.a);
      cell.b = ParseUnsigned(Attribute(attributes, "colAddr"), cell.b);
    } else {
      cell.c = ParseSpan(Attribute(attributes, "rowSpan"));
      cell.d = ParseSpan(Attribute(attributes, "colSpan"));
    }
  }

  // A master page named in hp:secPr: its recording replays here.
  void ReplayMasterPage(const XML_Char** attributes) {
    const XML_Char* idRef = Attribute(attributes, "idRef");
    const TRecording* page = idRef ? masterPages_(idRef) : nullptr;
    if (!page) return;
    budget_.Charge(page->data.text.size());
    const auto items = static_cast<int64_t>(page->items.size());
    if (budget_.replayedItems.fetch_add(items, std::memory_order_relaxed) + items > kMaxReplayedItems)
      throw EStreamError(kDamagedStream, "master pages replayed more than 2^26 items");
    HoldParagraphs(page->paragraphs);
    const uint64_t item = NewItem(TItemOp::MasterPage);
    Item(item).a = static_cast<uint32_t>(pages_.size());
    pages_.push_back(page);
  }

  void StartCell(const XML_Char** attributes, TKind parent) {
    // Where the cell stands when it gives no address.
    TFrame& table = stack_[stack_.size() - (parent == TKind::Row ? 2 : 1)];
    uint32_t row = 0, col = 0;
    if (parent == TKind::Row) {
      row = table.rows - 1;
      col = stack_.back().rows++;
    } else {
      col = table.cells++;
    }
    const bool header = table.repeatHeader && IsTrue(Attribute(attributes, "header"));
    const uint64_t item = NewItem(TItemOp::BeginCell);
    TItem& cell = Item(item);
    cell.a = row;
    cell.b = col;
    cell.c = cell.d = 1;
    cell.flag = header ? 1 : 0;
    Push(TKind::Cell, item);
  }

  void StartContainer(TContainerKind kind, uint32_t number, TKind frame = TKind::Container) {
    const uint64_t item = NewItem(TItemOp::BeginContainer);
    Item(item).flag = static_cast<uint8_t>(kind);
    Item(item).a = number;
    Push(frame, item);
  }

  void SetImage(const XML_Char* idRef) {
    TItem& image = Item(stack_.back().front);
    if (!idRef || image.a != kNone) return;
    const auto it = context_.items.find(idRef);
    image.a = static_cast<uint32_t>(data_.strings.size());
    data_.strings.emplace_back(it != context_.items.end() ? it->second.href : std::string(idRef));
    if (it != context_.items.end() && !it->second.mediaType.empty()) {
      image.b = static_cast<uint32_t>(data_.strings.size());
      // Packages name JPEG pictures "image/jpg"; the registered type is image/jpeg.
      data_.strings.push_back(it->second.mediaType == "image/jpg" ? "image/jpeg" : it->second.mediaType);
    }
  }

  // hp:fieldBegin: a memo is a comment holding its paragraphs; a hyperlink
  // starts a link in the innermost open paragraph once its command (the
  // URL) has been read.
  void StartField(const XML_Char** attributes) {
    const XML_Char* type = Attribute(attributes, "type");
    const std::string_view t = type ? std::string_view(type) : std::string_view();
    if (t == "MEMO") return StartContainer(TContainerKind::Comment, 0);
    if (t == "HYPERLINK" && !open_.empty() && !field_) {
      field_ = true;
      commandSeen_ = false;
      command_.clear();
      const XML_Char* id = Attribute(attributes, "id");
      fieldId_ = id ? id : "";
      fieldDepth_ = open_.size() - 1;
      Push(TKind::Field);
      return;
    }
    Push(TKind::Other);
  }

  void EndField() {
    field_ = false;
    if (fieldDepth_ >= open_.size()) return;
    // The command's URL: up to the first ';' that no '\' escapes, escapes removed.
    std::string url;
    for (size_t i = 0; i < command_.size(); ++i) {
      if (command_[i] == '\\' && i + 1 < command_.size()) {
        url += command_[++i];
      } else if (command_[i] == ';') {
        break;
      } else {
        url += command_[i];
      }
    }
    const size_t depth = fieldDepth_;
    TOpen& o = opened_[depth];
    if (open_[depth] == kStreamed) {
      writer_->BeginLink(url);
    } else {
      const auto at = static_cast<uint32_t>(o.text.size());
      if (o.linked) o.marks.push_back({at, kNone});
      o.marks.push_back({at, static_cast<uint32_t>(data_.strings.size())});
      data_.strings.push_back(std::move(url));
    }
    o.linked = true;
    o.link = fieldId_;
  }

  // hp:fieldEnd: ends the open link it names (the innermost open one when it
  // names none).
  void EndLinkOf(const XML_Char* beginIdRef) {
    for (size_t depth = open_.size(); depth-- > 0;) {
      TOpen& o = opened_[depth];
      if (!o.linked || (beginIdRef && o.link != beginIdRef)) continue;
      o.linked = false;
      if (open_[depth] == kStreamed)
        writer_->EndLink();
      else
        o.marks.push_back({static_cast<uint32_t>(o.text.size()), kNone});
      return;
    }
  }

  void AppendUnit(char16_t unit) {
    if (open_.empty()) return;
    budget_.Charge(1);
    if (open_.back() == kStreamed) return writer_->Text(&unit, 1);
    std::u16string& out = opened_[open_.size() - 1].text;
    out.push_back(unit);
    if (out.size() > kHeldOwnText) StreamOutermost();
  }

  void AppendText(const char* text, size_t length) {
    if (open_.back() == kStreamed) {
      scratch_.clear();
      AppendUtf8(scratch_, text, length);
      budget_.Charge(scratch_.size());
      writer_->Text(scratch_.data(), scratch_.size());
      return;
    }
    std::u16string& out = opened_[open_.size() - 1].text;
    const size_t old = out.size();
    AppendUtf8(out, text, length);
    budget_.Charge(out.size() - old);
    if (out.size() > kHeldOwnText) StreamOutermost();
  }

  // The outermost paragraph's own text, once it is long, goes out and the
  // rest follows as it comes: nothing can come before it any more. Its
  // item is the first of the list (the list is empty when the outermost
  // paragraph opens outside every structure). Shorter paragraphs are
  // written whole when they end, so a part that breaks off inside one does
  // not deliver half of it.
  void StreamOutermost() {
    if (!writer_ || open_.size() != 1 || head_ == kEnd || open_.front() != base_ + head_) return;
    const TItem& p = items_[head_];
    TOpen& own = opened_[0];
    writer_->BeginParagraph(p.flag, p.style);
    writer_->MarkedText(own.text.data(), own.text.size(), own.marks.data(), own.marks.size(), data_.strings);
    std::u16string().swap(own.text);
    own.marks.clear();
    streamed_ = open_.front();
    open_.front() = kStreamed;
    head_ = p.next;
    if (head_ == kEnd) tail_ = kEnd;
  }

  // Whether an item number names no item still in the list: the start, an
  // item written already, or the streamed outermost paragraph.
  bool Gone(uint64_t item) const { return item == kHead || item < base_ || item == streamed_; }

  // Moves the items after `from` (a caption's, to the list's end) to stand
  // right after `to` (the front of its object's items). Items already
  // written cannot move (only in damaged parts, where an object stands
  // outside every paragraph).
  void MoveToFront(uint64_t from, uint64_t to) {
    if (tail_ == kEnd || Gone(from)) return;
    const auto f = static_cast<uint32_t>(from - base_);
    const bool toHead = Gone(to);
    if (f == tail_ || (!toHead && to == from)) return;
    const uint32_t first = items_[f].next;
    const uint32_t last = tail_;
    items_[f].next = kEnd;
    tail_ = f;
    if (toHead) {
      items_[last].next = head_;
      head_ = first;
    } else {
      const auto t = static_cast<uint32_t>(to - base_);
      items_[last].next = items_[t].next;
      items_[t].next = first;
    }
  }

  void Flush() {
    for (uint32_t i = head_; i != kEnd; i = items_[i].next) {
      const TItem& item = items_[i];
      if (item.op == TItemOp::Paragraph && item.a == kNone) {
        const TOpen& own = opened_[0];
        writer_->Paragraph(item, own.text.data(), own.text.size(), own.marks.data(), own.marks.size(),
                           data_.strings);
      } else {
        writer_->Item(item, data_, pages_);
      }
    }
    base_ += items_.size();
    items_.clear();
    head_ = tail_ = kEnd;
    streamed_ = kHead;
    heldParagraphs_ = 0;
    if (data_.text.capacity() > 65536)
      std::u16string().swap(data_.text);
    else
      data_.text.clear();
    data_.marks.clear();
    data_.strings.clear();
    pages_.clear();
  }

  TStructureWriter* writer_;
  TMasterPages masterPages_;
  TTextBudget& budget_;
  const TReadContext& context_;
  std::vector<TFrame> stack_;
  std::vector<uint64_t> open_;  // items of the open paragraphs, innermost last
  std::vector<TOpen> opened_;   // their text, by depth
  TItemList items_;
  THeldData data_;
  std::vector<const TRecording*> pages_;  // master pages the items replay
  size_t heldParagraphs_ = 0;
  size_t pending_ = 0;         // open elements that hold a structure
  uint64_t base_ = 0;          // absolute number of items_[0]
  uint64_t previous_ = kHead;  // the item before the last one appended
  uint64_t streamed_ = kHead;  // the streamed outermost paragraph's item
  uint32_t head_ = kEnd;
  uint32_t tail_ = kEnd;
  std::u16string scratch_;  // streamed text, converted
  std::u16string script_;   // the script being read
  std::string command_;     // the hyperlink command being read
  std::string fieldId_;
  size_t fieldDepth_ = 0;
  bool field_ = false;  // a hyperlink's hp:fieldBegin is open
  bool commandSeen_ = false;
  int skip_ = 0;  // depth inside an ignored element
};

// ---- The reader ----

constexpr int kMaxThreads = 64;
// Entries up to which each worker opens the archive itself (a real package
// holds a few dozen; each opening costs memory and a read per entry).
constexpr size_t kMaxEntriesForWorkerLayers = 4096;
// A section read on a worker hands its recorded events on in pieces of about
// this size, so that the delivering thread replays them while it reads on.
constexpr size_t kChunkBytes = size_t{1} << 20;
// Recorded bytes sections read ahead may hold before their workers wait
// for the delivery to catch up (the section being delivered never waits).
constexpr size_t kAheadBytes = size_t{256} << 20;

// Records a worker's events and hands them on whenever a recording grows
// past kChunkBytes.
class TChunkRecorder final : public TDocumentSink {
 public:
  using THand = std::function<void(std::unique_ptr<TEventRecorder>, bool last)>;
  explicit TChunkRecorder(THand hand)
      : hand_(std::move(hand)), current_(std::make_unique<TEventRecorder>()) {}

  void BeginParagraph(const TParagraphInfo& info) override { current_->BeginParagraph(info), Check(); }
  void Text(const char16_t* units, size_t count) override { current_->Text(units, count), Check(); }
  void BeginLink(std::string_view url) override { current_->BeginLink(url), Check(); }
  void EndLink() override { current_->EndLink(); }
  void EndParagraph() override { current_->EndParagraph(), Check(); }
  void BeginTable(const TTableInfo& table) override { current_->BeginTable(table), Check(); }
  void BeginCell(const TCellInfo& cell) override { current_->BeginCell(cell), Check(); }
  void EndCell() override { current_->EndCell(), Check(); }
  void EndTable() override { current_->EndTable(), Check(); }
  void BeginContainer(const TContainerInfo& container) override {
    current_->BeginContainer(container), Check();
  }
  void EndContainer() override { current_->EndContainer(), Check(); }
  void Image(std::string_view name, std::string_view mediaType) override {
    current_->Image(name, mediaType), Check();
  }
  void Equation(std::u16string_view script) override { current_->Equation(script), Check(); }

  // Hands on what is left.
  void Finish() {
    if (!current_->Empty()) hand_(std::move(current_), true);
    current_ = std::make_unique<TEventRecorder>();
  }

 private:
  void Check() {
    if (current_->MemoryBytes() < kChunkBytes) return;
    auto full = std::move(current_);
    current_ = std::make_unique<TEventRecorder>();
    hand_(std::move(full), false);
  }

  THand hand_;
  std::unique_ptr<TEventRecorder> current_;
};

class THwpxLoad {
 public:
  THwpxLoad(TStream& stream, TDocumentSink& sink, const std::optional<std::string>& password, int threads,
            bool structure)
      : stream_(stream),
        layer_(&stream, &streamLock_),
        sink_(sink),
        password_(password),
        threads_(threads),
        structure_(structure),
        context_{styles_, package_.items, structure} {}

  void Run() {
    sink_.BeginDocument(THwpFormat::Hwpx);
    if (!layer_.Initialize()) throw Exception(kBadFile, layer_.OpenError());
    CheckMimeType();
    ReadManifest();
    const std::vector<std::string> sections = SectionList();
    if (structure_) {
      ReadHeader();
      sink_.Metadata(Metadata(sections.size()));
    }
    const int threads = std::min(threads_ > 0 ? threads_ : UsableCores(), kMaxThreads);
    // Encrypted packages are read on the calling thread: their key
    // derivations share one budget, spent in document order.
    if (threads > 1 && sections.size() > 1 && encrypted_.empty()) {
      RunParallel(sections, threads);
    } else {
      for (size_t i = 0; i < sections.size(); ++i) {
        sink_.BeginSection();
        ReadSection(layer_, sections[i], i, sink_, nullptr);
        sink_.EndSection();
      }
    }
    sink_.EndDocument();
  }

 private:
  // Sections parsed side by side, each recorded on its worker and replayed
  // here in order: the events and the first error (in document order) are
  // exactly those of one thread. A recording goes out in pieces as it
  // fills, the section being delivered as it is read; at most `threads`
  // sections are read beyond the one being delivered, and they wait once
  // their pieces hold kAheadBytes.
  void RunParallel(const std::vector<std::string>& sections, int threads) {
    struct TPiece {
      std::unique_ptr<TEventRecorder> events;
      size_t bytes;
    };
    struct TJob {
      std::deque<TPiece> pieces;
      std::exception_ptr error;
      bool done = false;
    };
    std::vector<TJob> jobs(sections.size());
    std::mutex lock;
    std::condition_variable changed;
    size_t claimed = 0;
    size_t delivered = 0;  // also the job being delivered
    size_t held = 0;       // bytes of pieces not yet delivered
    std::atomic<bool> abandoned{false};
    // A layer per worker over the one source, so that parts inflate side by
    // side; each opens the archive as the first layer did. An archive of
    // very many entries is opened once only: the workers then share the
    // first layer, which inflates for one of them at a time.
    std::vector<std::unique_ptr<TVirtualLayer_ZIP>> layers;
    const int count = std::min<int>(threads, static_cast<int>(sections.size()));
    const bool ownLayers = layer_.EntryCount() <= kMaxEntriesForWorkerLayers;
    for (int i = 0; i < count; ++i) {
      layers.push_back(ownLayers ? std::make_unique<TVirtualLayer_ZIP>(&stream_, &streamLock_) : nullptr);
      if (layers.back()) layers.back()->ShareDecodedBudget(layer_);
      if (layers.back() && !layers.back()->Initialize()) layers.back().reset();
    }
    const auto LayerOf = [&](int worker) -> TVirtualLayer_ZIP& {
      return layers[static_cast<size_t>(worker)] ? *layers[static_cast<size_t>(worker)] : layer_;
    };
    const auto work = [&](int worker) {
      for (;;) {
        size_t k = 0;
        {
          std::unique_lock hold(lock);
          changed.wait(hold, [&] {
            return abandoned || claimed >= jobs.size() || claimed < delivered + static_cast<size_t>(threads);
          });
          if (abandoned || claimed >= jobs.size()) return;
          k = claimed++;
        }
        TJob& job = jobs[k];
        TChunkRecorder recorder([&, k](std::unique_ptr<TEventRecorder> events, bool last) {
          std::unique_lock hold(lock);
          const size_t bytes = events->MemoryBytes();
          held += bytes;
          jobs[k].pieces.push_back({std::move(events), bytes});
          changed.notify_all();
          if (!last) changed.wait(hold, [&] { return abandoned || k == delivered || held <= kAheadBytes; });
          if (abandoned) throw TAbandoned{};
        });
        std::exception_ptr error;
        try {
          ReadSection(LayerOf(worker), sections[k], k, recorder, &abandoned);
        } catch (const TAbandoned&) {
          return;
        } catch (...) {
          error = std::current_exception();
        }
        try {
          recorder.Finish();
        } catch (const TAbandoned&) {
          return;
        }
        {
          std::lock_guard hold(lock);
          job.error = error;
          job.done = true;
        }
        changed.notify_all();
      }
    };
    // On the process's shared section threads; when the delivery ends
    // early, the workers are told to stop before they are waited for.
    TPoolTasks workers(count, work);
    struct TStop {
      std::atomic<bool>& abandoned;
      std::mutex& lock;
      std::condition_variable& changed;
      TPoolTasks& workers;
      ~TStop() {
        {
          std::lock_guard hold(lock);
          abandoned = true;
        }
        changed.notify_all();
        workers.Finish();
      }
    } stop{abandoned, lock, changed, workers};
    for (size_t k = 0; k < jobs.size(); ++k) {
      TJob& job = jobs[k];
      sink_.BeginSection();
      for (;;) {
        TPiece piece;
        {
          std::unique_lock hold(lock);
          changed.wait(hold, [&] { return !job.pieces.empty() || job.done; });
          if (job.pieces.empty()) break;
          piece = std::move(job.pieces.front());
          job.pieces.pop_front();
        }
        piece.events->Replay(sink_);
        piece.events.reset();
        {
          std::lock_guard hold(lock);
          held -= piece.bytes;
        }
        changed.notify_all();
      }
      if (job.error) std::rethrow_exception(job.error);
      sink_.EndSection();
      {
        std::lock_guard hold(lock);
        delivered = k + 1;
      }
      changed.notify_all();
    }
  }

  void CheckMimeType() {
    TVirtualLayer_ZIP::TEntryInfo info;
    if (!layer_.FindEntry(kMimeTypePath, info) || info.Size != static_cast<int64_t>(kMimeType.size()))
      throw Exception(kBadFile, "no package mimetype");
    char bytes[64];
    int32_t got = 0;
    try {
      auto stream = layer_.CreateStream(kMimeTypePath, kOpenRead);
      if (!stream) throw Exception(kBadFile);
      while (got < static_cast<int32_t>(sizeof bytes)) {
        const int32_t n = stream->Read(bytes + got, static_cast<int32_t>(sizeof bytes) - got);
        if (n <= 0) break;
        got += n;
      }
    } catch (const Exception& e) {
      throw Exception(kBadFile, std::string("mimetype: ") + e.what());
    }
    if (std::string_view(bytes, static_cast<size_t>(got)) != kMimeType)
      throw Exception(kBadFile, "mimetype differs");
  }

  // A manifest that cannot be read lists nothing.
  void ReadManifest() {
    TVirtualLayer_ZIP::TEntryInfo info;
    if (!layer_.FindEntry(kManifestPath, info)) return;
    TManifestHandler handler;
    try {
      auto stream = layer_.CreateStream(kManifestPath, kOpenRead);
      if (!stream) return;
      TXmlParser(handler).Parse(*stream);
    } catch (const Exception&) {
      // Entries listed before the fault still count: they are encrypted.
    }
    encrypted_ = std::move(handler.entries);
    if (!encrypted_.empty() && !password_) throw EProtectedFile(kProtectedFile);
  }

  // A part as plain bytes: decrypted when the manifest lists it.
  std::unique_ptr<TStream> OpenPart(TVirtualLayer_ZIP& layer, const std::string& path) {
    // Constructed directly, not through CreateStream, so that a fault of
    // opening (overlapping entries, an unsupported method) is reported.
    if (!Exists(path)) return nullptr;
    std::unique_ptr<TStream> stream = std::make_unique<TVirtualLayer_Stream>(&layer, path, kOpenRead);
    const auto it = encrypted_.find(path);
    if (it == encrypted_.end()) return stream;
    const THwpxEncryption& e = it->second;
    {
      const std::lock_guard hold(keyLock_);
      if (e.IterationCount <= 0 || e.IterationCount > kMaxKeyIterations ||
          keyIterations_ + e.IterationCount > kMaxLoadKeyIterations)
        throw EStreamError(kDamagedStream, "key derivation beyond its bound");
      keyIterations_ += e.IterationCount;
    }
    TVirtualLayer_ZIP::TEntryInfo info;
    layer_.FindEntry(path, info);
    return std::make_unique<THwpxDecryptStream>(std::move(stream), info.Size,
                                                DeriveHwpxKey(*password_, e.Salt, e.IterationCount), e);
  }

  // Parses a package part for its data; false when it is missing or cannot
  // be read ("Wrong password" and the bounds still stop the load).
  bool ReadPackagePart(const std::string& path, TXmlHandler& handler) {
    try {
      auto stream = OpenPart(layer_, path);
      if (!stream) return false;
      TXmlParser(handler).Parse(*stream);
      return true;
    } catch (const EStreamError&) {
      return false;
    }
  }

  bool Exists(const std::string& path) {
    TVirtualLayer_ZIP::TEntryInfo info;
    return layer_.FindEntry(path, info);
  }

  // An href from the package root first, then from the package document's folder.
  std::string Resolve(const std::string& href) {
    const std::string fromRoot = TVirtualLayer_ZIP::CanonicalPath(href);
    if (Exists(fromRoot)) return fromRoot;
    const std::string fromPackage = TVirtualLayer_ZIP::CanonicalPath(packageFolder_ + "/" + href);
    if (Exists(fromPackage)) return fromPackage;
    return std::string();
  }

  std::vector<std::string> SectionList() {
    std::vector<std::string> sections;
    TContainerHandler container;
    if (ReadPackagePart(kContainerPath, container)) {
      const std::string& root = !container.byType.empty() ? container.byType : container.byName;
      if (!root.empty()) {
        const std::string rootPath = TVirtualLayer_ZIP::CanonicalPath(root);
        packageFolder_ = rootPath.substr(0, rootPath.rfind('/'));
        if (ReadPackagePart(rootPath, package_)) {
          // Each entry once: a spine naming a part again cannot multiply the work.
          std::unordered_set<std::string> seen;
          for (const std::string& idref : package_.spine) {
            const auto item = package_.items.find(idref);
            if (item == package_.items.end() || !IsSectionName(LastComponent(item->second.href))) continue;
            const std::string path = Resolve(item->second.href);
            if (!path.empty() && seen.insert(path).second) sections.push_back(path);
          }
        }
      }
    }
    if (!sections.empty()) return sections;
    // Every Contents/sectionN.xml, by ascending N.
    std::vector<std::pair<std::string, std::string>> numbered;  // digits without leading zeros, path
    constexpr std::string_view kPrefix = "/Contents/section";
    for (const std::string& path : layer_.EntryPaths()) {
      if (!path.starts_with(kPrefix) || !path.ends_with(".xml")) continue;
      const std::string digits = path.substr(kPrefix.size(), path.size() - kPrefix.size() - 4);
      if (digits.empty() ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      const size_t first = std::min(digits.find_first_not_of('0'), digits.size());
      numbered.emplace_back(digits.substr(first), path);
    }
    std::sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) {
      if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
      if (a.first != b.first) return a.first < b.first;
      return a.second < b.second;
    });
    for (auto& entry : numbered) sections.push_back(std::move(entry.second));
    return sections;
  }

  // The header's styles and outline levels: the manifest's "header" item,
  // else Contents/header.xml. A header that cannot be read names none.
  void ReadHeader() {
    std::string path;
    if (const auto item = package_.items.find("header"); item != package_.items.end())
      path = Resolve(item->second.href);
    if (path.empty()) path = TVirtualLayer_ZIP::CanonicalPath("Contents/header.xml");
    THeaderHandler header(styles_);
    ReadPackagePart(path, header);
  }

  // What the package document and version.xml record; only what they have.
  TMetadata Metadata(size_t sections) {
    TMetadata m;
    const auto text = [](const std::string& value) -> std::optional<std::string> {
      const std::string_view v = Trimmed(value);
      if (v.empty()) return std::nullopt;
      return std::string(v);
    };
    m.Title = text(package_.title);
    m.Author = text(package_.creator);
    m.Subject = text(package_.subject);
    m.Comments = text(package_.description);
    m.Keywords = text(package_.keywords);
    m.LastSavedBy = text(package_.lastSavedBy);
    m.Created = IsoDate(package_.created);
    m.Modified = IsoDate(package_.modified);
    TVersionHandler version;
    if (ReadPackagePart(TVirtualLayer_ZIP::CanonicalPath("version.xml"), version) && !version.version.empty())
      m.FormatVersion = version.version;
    m.Sections = static_cast<int64_t>(sections);
    if (!encrypted_.empty()) m.Encrypted = true;
    return m;
  }

  // A master page's structure, read once per part and kept for further
  // references; null when the idRef names no entry. Its faults count for
  // the section that names it.
  const TRecording* MasterPage(TVirtualLayer_ZIP& layer, const std::string& idRef, size_t section) {
    std::string path;
    if (const auto item = package_.items.find(idRef); item != package_.items.end())
      path = Resolve(item->second.href);
    if (path.empty()) {
      path = TVirtualLayer_ZIP::CanonicalPath("Contents/" + idRef + ".xml");
      if (!Exists(path)) return nullptr;
    }
    // Held while the part is read, so that sections on other threads wait
    // for it instead of reading it again. Map nodes stay where they are.
    const std::lock_guard hold(masterPageLock_);
    if (const auto it = masterPages_.find(path); it != masterPages_.end()) return &it->second;
    TSectionCollector collector(nullptr, nullptr, budget_, context_);
    ReadPart(layer, path, collector, section, nullptr);
    TRecording page = collector.TakeRecording();
    const auto paragraphs = static_cast<int64_t>(page.paragraphs);
    if (budget_.cachedParagraphs.fetch_add(paragraphs) + paragraphs >
        static_cast<int64_t>(kMaxHeldParagraphs))
      throw EStreamError(kDamagedStream, "master pages hold more than 2^20 paragraphs");
    return &masterPages_.emplace(path, std::move(page)).first->second;
  }

  // A section is read by the XML scanner; where the scanner declines, expat
  // reads the part again from its start, and what the first read already
  // handed on is skipped, so the sink sees what expat alone would give.
  void ReadSection(TVirtualLayer_ZIP& layer, const std::string& path, size_t section, TDocumentSink& sink,
                   const std::atomic<bool>* cancel) {
    const auto masterPage = [this, &layer, section](const std::string& id) {
      return MasterPage(layer, id, section);
    };
    TAtomCounter counter(sink);
    {
      TStructureWriter writer(counter, styles_);
      TSectionCollector collector(&writer, masterPage, budget_, context_);
      if (ReadPart(layer, path, collector, section, cancel, true)) {
        collector.Finish();
        return;
      }
    }
    TAtomSkipper skipper(sink, counter.Atoms());
    TStructureWriter writer(skipper, styles_);
    TSectionCollector collector(&writer, masterPage, budget_, context_);
    ReadPart(layer, path, collector, section, cancel, false);
    collector.Finish();
  }

  // Faults of the part's data or XML are "Damaged section N"; the bounds,
  // "Wrong password" and faults already reported as a damaged section pass.
  // With scan, the scanner reads the part: false when it declined (the
  // handler has seen part of it).
  bool ReadPart(TVirtualLayer_ZIP& layer, const std::string& path, TXmlHandler& handler, size_t section,
                const std::atomic<bool>* cancel, bool scan = false) {
    try {
      auto stream = OpenPart(layer, path);
      if (!stream) return true;
      if (scan) return ScanXml(*stream, handler, cancel);
      TXmlParser(handler, cancel).Parse(*stream);
      return true;
    } catch (const EStreamError& e) {
      throw Exception(kDamagedSection + std::to_string(section), path + ": " + e.Detail());
    }
  }

  TStream& stream_;
  std::mutex streamLock_;  // before layer_, which reads through it
  TVirtualLayer_ZIP layer_;
  TDocumentSink& sink_;
  const std::optional<std::string>& password_;
  const int threads_;
  const bool structure_;
  std::map<std::string, THwpxEncryption> encrypted_;
  std::mutex keyLock_;
  int64_t keyIterations_ = 0;
  TPackageHandler package_;
  std::string packageFolder_;
  TStyles styles_;
  const TReadContext context_;
  TTextBudget budget_;
  std::mutex masterPageLock_;
  std::map<std::string, TRecording> masterPages_;
};
}  // namespace

THWPFileX::THWPFileX(std::optional<std::string> password) : password_(std::move(password)) {}

THWPFileX::~THWPFileX() = default;

bool THWPFileX::LoadFromFile(const std::string& fileName, TTextSink& sink) {
  if (!IsExistingFile(fileName)) return false;
  TFileStream file(fileName, TFileMode::OpenRead);
  LoadFromStream(file, sink);
  return true;
}

void THWPFileX::LoadFromStream(TStream& stream, TTextSink& sink) {
  TTextRender render(sink);
  stream.SetPosition(0);
  THwpxLoad(stream, render, password_, threads_, false).Run();
}

void THWPFileX::LoadFromStream(TStream& stream, TDocumentSink& sink) {
  stream.SetPosition(0);
  THwpxLoad(stream, sink, password_, threads_, true).Run();
}

bool HasZipSignature(TStream& stream) {
  uint8_t head[4] = {};
  stream.SetPosition(0);
  int32_t got = 0;
  while (got < 4) {
    const int32_t n = stream.Read(head + got, 4 - got);
    if (n <= 0) break;
    got += n;
  }
  return HasZipSignature(head, static_cast<size_t>(got));
}

bool HasZipSignature(const uint8_t* head, size_t size) {
  return size >= 4 && head[0] == 'P' && head[1] == 'K' && head[2] == 3 && head[3] == 4;
}

void LoadHwpxDocument(TStream& stream, TDocumentSink& sink, const std::optional<std::string>& password,
                      int threads, bool structure) {
  stream.SetPosition(0);
  THwpxLoad(stream, sink, password, threads, structure).Run();
}

}  // namespace korvix
