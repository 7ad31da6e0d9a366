#include "server/extract.h"

#include <algorithm>
#include <cstring>

#include "base/exception.h"
#include "base/stream.h"
#include "base/utf.h"
#include "hwp/uhwpfile.h"
#include "render/render.h"
#include "render/text.h"
#include "tools/korvix_text/text_output.h"

namespace korvix::server {

namespace {

// A read-only stream over borrowed bytes: a request body is read where it
// lies, never copied.
class TBorrowedStream : public TStream {
 public:
  explicit TBorrowedStream(std::string_view bytes) : bytes_(bytes) {}

  int32_t Read(void* buffer, int32_t count) override {
    if (count <= 0 || position_ < 0 || static_cast<uint64_t>(position_) >= bytes_.size()) return 0;
    const size_t n = std::min(static_cast<size_t>(count), bytes_.size() - static_cast<size_t>(position_));
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += static_cast<int64_t>(n);
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == TSeekOrigin::Beginning ? 0
                         : origin == TSeekOrigin::Current ? position_
                                                          : static_cast<int64_t>(bytes_.size());
    position_ = base + offset;
    return position_;
  }
  int64_t GetSize() override { return static_cast<int64_t>(bytes_.size()); }

 private:
  std::string_view bytes_;
  int64_t position_ = 0;
};

class TStringOut : public tools::TByteOut {
 public:
  explicit TStringOut(std::string& out) : out_(out) {}
  void Write(const char* data, size_t size) override { out_.append(data, size); }

 private:
  std::string& out_;
};

// The text path's guard: passes the text on, and ends the read when cancel
// fires (the clock read every few pieces).
class TTextGuard final : public TTextSink {
 public:
  TTextGuard(TTextSink& next, const TCancel& cancel) : next_(next), cancel_(cancel) {}
  using TTextSink::Append;
  void Append(const char16_t* units, size_t count) override {
    if (cancel_.Stop && cancel_.Stop->load(std::memory_order_relaxed)) throw ECancelled("Server is stopping");
    if (pieces_++ % 16 == 0 && std::chrono::steady_clock::now() >= cancel_.Deadline)
      throw ECancelled("Request took too long");
    next_.Append(units, count);
  }
  void Reserve(size_t units) override { next_.Reserve(units); }

 private:
  TTextSink& next_;
  const TCancel& cancel_;
  uint64_t pieces_ = 0;
};

// Passes every event on to the view's sink, keeps the metadata, and ends the
// read when cancel fires (checked at paragraphs and text, the clock only
// every few events).
class TGuard final : public TDocumentSink {
 public:
  TGuard(TDocumentSink* next, const TCancel& cancel, TExtraction& result)
      : next_(next), cancel_(cancel), result_(result) {}

  void BeginDocument(THwpFormat format) override {
    result_.Format = format;
    if (next_) next_->BeginDocument(format);
  }
  void Metadata(const TMetadata& metadata) override {
    result_.Metadata = metadata;
    if (next_) next_->Metadata(metadata);
  }
  void BeginSection() override {
    Check();
    if (next_) next_->BeginSection();
  }
  void EndSection() override {
    if (next_) next_->EndSection();
  }
  void BeginParagraph(const TParagraphInfo& info) override {
    Check();
    if (next_) next_->BeginParagraph(info);
  }
  void Text(const char16_t* units, size_t count) override {
    Check();
    if (next_) next_->Text(units, count);
  }
  void BeginLink(std::string_view url) override {
    if (next_) next_->BeginLink(url);
  }
  void EndLink() override {
    if (next_) next_->EndLink();
  }
  void EndParagraph() override {
    if (next_) next_->EndParagraph();
  }
  void BeginTable(const TTableInfo& table) override {
    if (next_) next_->BeginTable(table);
  }
  void BeginCell(const TCellInfo& cell) override {
    if (next_) next_->BeginCell(cell);
  }
  void EndCell() override {
    if (next_) next_->EndCell();
  }
  void EndTable() override {
    if (next_) next_->EndTable();
  }
  void BeginContainer(const TContainerInfo& container) override {
    if (next_) next_->BeginContainer(container);
  }
  void EndContainer() override {
    if (next_) next_->EndContainer();
  }
  void Image(std::string_view name, std::string_view mediaType) override {
    if (next_) next_->Image(name, mediaType);
  }
  void Equation(std::u16string_view script) override {
    if (next_) next_->Equation(script);
  }
  void EndDocument() override {
    if (next_) next_->EndDocument();
  }
  void Reserve(size_t units) override {
    if (next_) next_->Reserve(units);
  }

 private:
  void Check() {
    if (cancel_.Stop && cancel_.Stop->load(std::memory_order_relaxed)) throw ECancelled("Server is stopping");
    if (events_++ % 64 != 0) return;
    if (std::chrono::steady_clock::now() >= cancel_.Deadline) throw ECancelled("Request took too long");
  }

  TDocumentSink* next_;
  const TCancel& cancel_;
  TExtraction& result_;
  uint64_t events_ = 0;
};

// ---------------------------------------------------------------------------
// The Tika XHTML.

// Text for an element or an attribute value. Controls other than TAB, LF and
// CR, which XML cannot hold even as references, are left out.
std::string EscapeXml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The XHTML of the Tika endpoints (/tika/xml, /rmeta): every paragraph, at
// any depth, as a <p> element, and the metadata as <meta> elements in the
// head, as Tika's own XHTML carries them.
class TXhtmlParagraphs final : public TDocumentSink {
 public:
  explicit TXhtmlParagraphs(std::string& out) : out_(out) {}

  void BeginDocument(THwpFormat format) override { format_ = format; }
  void Metadata(const TMetadata& metadata) override { metadata_ = metadata; }
  void BeginSection() override { Head(); }
  void BeginParagraph(const TParagraphInfo&) override {
    Head();
    paragraph_.clear();
  }
  void Text(const char16_t* units, size_t count) override { paragraph_.append(units, count); }
  void EndParagraph() override {
    out_ += "<p>";
    out_ += EscapeXml(Utf16ToUtf8(paragraph_));
    out_ += "</p>\n";
    paragraph_.clear();
  }
  void EndDocument() override {
    Head();
    out_ += "</body>\n</html>\n";
  }

 private:
  void Head() {
    if (headWritten_) return;
    headWritten_ = true;
    out_ +=
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n";
    for (const TMetaEntry& entry : MetadataEntries(format_, metadata_)) {
      for (const std::string& value : entry.Values)
        out_ += "<meta name=\"" + EscapeXml(entry.Key) + "\" content=\"" + EscapeXml(value) + "\" />\n";
    }
    out_ += "<title>" + EscapeXml(metadata_.Title.value_or("")) + "</title>\n</head>\n<body>\n";
  }

  std::string& out_;
  THwpFormat format_ = THwpFormat::None;
  TMetadata metadata_;
  bool headWritten_ = false;
  std::u16string paragraph_;
};

// The text view through the korvix-text converter.
class TTextView {
 public:
  TTextView(std::string& out, bool raw) : out_(out), utf8_(out_, raw, false), render_(utf8_) {}
  TDocumentSink& Sink() { return render_; }
  void Finish() { utf8_.Finish(); }

 private:
  TStringOut out_;
  tools::TUtf8Sink utf8_;
  TTextRender render_;
};

}  // namespace

std::optional<TView> ViewByName(std::string_view name) {
  if (name == "text") return TView::RawText;
  if (name == "json") return TView::Json;
  if (name == "md") return TView::Markdown;
  if (name == "html") return TView::Html;
  if (name == "meta") return TView::Metadata;
  return std::nullopt;
}

TExtraction Extract(std::string_view bytes, TView view, const std::optional<std::string>& password,
                    const TCancel& cancel, int threads) {
  TExtraction result;
  TLoadOptions options;
  options.Password = password;
  options.Threads = threads;
  TBorrowedStream stream(bytes);
  if (std::chrono::steady_clock::now() >= cancel.Deadline) throw ECancelled("Request took too long");

  const auto load = [&](TDocumentSink* next) {
    TGuard guard(next, cancel, result);
    LoadHwpDocument(stream, guard, options);
  };
  // The outputs of render/, as korvix-text --to writes them.
  const auto render = [&](TOutputKind kind) {
    TStringByteSink out(result.Content);
    const std::unique_ptr<TRenderer> renderer = MakeRenderer(kind, out);
    load(renderer.get());
    renderer->Finish();
  };
  switch (view) {
    case TView::Text:
    case TView::RawText: {
      // The text alone: the readers' text path, as korvix-text reads.
      TStringOut out(result.Content);
      tools::TUtf8Sink utf8(out, view == TView::RawText, false);
      TTextGuard guard(utf8, cancel);
      result.Format = LoadHwpDocument(stream, guard, options);
      utf8.Finish();
      break;
    }
    case TView::TextAndMetadata: {
      TTextView text(result.Content, false);
      load(&text.Sink());
      text.Finish();
      break;
    }
    case TView::Html:
      render(TOutputKind::Html);
      break;
    case TView::Xhtml: {
      TXhtmlParagraphs xhtml(result.Content);
      load(&xhtml);
      break;
    }
    case TView::Markdown:
      render(TOutputKind::Markdown);
      break;
    case TView::Json:
      render(TOutputKind::Json);
      break;
    case TView::Metadata:
      load(nullptr);
      break;
  }
  return result;
}

THwpFormat DetectFormat(std::string_view bytes) {
  TBorrowedStream stream(bytes);
  return DetectHwpFormat(stream);
}

const char* MediaType(THwpFormat format) {
  switch (format) {
    case THwpFormat::Hwp3:
      return "application/x-hwp";
    case THwpFormat::Hwp5:
      return "application/x-hwp-v5";
    case THwpFormat::Hwpx:
      return "application/hwp+zip";
    case THwpFormat::Hwpml:
      return "application/x-hwpml";
    case THwpFormat::None:
      break;
  }
  return "application/octet-stream";
}

std::vector<TMetaEntry> MetadataEntries(THwpFormat format, const TMetadata& metadata) {
  std::vector<TMetaEntry> entries;
  entries.push_back({"Content-Type", {MediaType(format)}});
  const auto add = [&](const char* key, const std::optional<std::string>& value) {
    if (value && !value->empty()) entries.push_back({key, {*value}});
  };
  add("dc:title", metadata.Title);
  add("dc:creator", metadata.Author);
  add("dc:subject", metadata.Subject);
  add("meta:keyword", metadata.Keywords);
  add("dc:description", metadata.Comments);
  add("dcterms:created", metadata.Created);
  add("dcterms:modified", metadata.Modified);
  add("meta:last-author", metadata.LastSavedBy);
  entries.push_back({"X-TIKA:Parsed-By", {"korvix"}, true});
  return entries;
}

}  // namespace korvix::server
