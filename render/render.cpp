#include "render/render.h"

#include <string>

#include "base/utf.h"
#include "render/text.h"

namespace korvix {

std::optional<TOutputKind> OutputKindFromName(std::string_view name) {
  if (name == "text") return TOutputKind::Text;
  if (name == "json") return TOutputKind::Json;
  if (name == "md" || name == "markdown") return TOutputKind::Markdown;
  if (name == "html") return TOutputKind::Html;
  return std::nullopt;
}

const char* OutputKindName(TOutputKind kind) {
  switch (kind) {
    case TOutputKind::Text:
      return "text";
    case TOutputKind::Json:
      return "json";
    case TOutputKind::Markdown:
      return "md";
    case TOutputKind::Html:
      return "html";
  }
  return "text";
}

const char* OutputMediaType(TOutputKind kind) {
  switch (kind) {
    case TOutputKind::Text:
      return "text/plain; charset=utf-8";
    case TOutputKind::Json:
      return "application/json";
    case TOutputKind::Markdown:
      return "text/markdown; charset=utf-8";
    case TOutputKind::Html:
      return "text/html; charset=utf-8";
  }
  return "application/octet-stream";
}

namespace {

// The text output as UTF-8: the text render's units converted as they come.
class TUtf8TextRenderer final : public TRenderer, private TTextSink {
 public:
  explicit TUtf8TextRenderer(TByteSink& out) : out_(out), render_(*this) {}

  void BeginDocument(THwpFormat format) override { render_.BeginDocument(format); }
  void BeginSection() override { render_.BeginSection(); }
  void BeginParagraph(const TParagraphInfo& info) override { render_.BeginParagraph(info); }
  void Text(const char16_t* units, size_t count) override { render_.Text(units, count); }
  void Finish() override { Flush(); }
  void Abort(std::string_view) override { Flush(); }

 private:
  // A surrogate pair may arrive split between two pieces: the high half
  // waits for the next piece.
  void Append(const char16_t* units, size_t count) override {
    if (count == 0) return;
    held_.append(units, count);
    const bool split = held_.back() >= 0xD800 && held_.back() <= 0xDBFF;
    const size_t ready = split ? held_.size() - 1 : held_.size();
    out_.Write(Utf16ToUtf8(std::u16string_view(held_.data(), ready)));
    held_.erase(0, ready);
  }
  void Flush() {
    if (!held_.empty()) out_.Write(Utf16ToUtf8(held_));
    held_.clear();
  }

  TByteSink& out_;
  TTextRender render_;
  std::u16string held_;
};

}  // namespace

std::unique_ptr<TRenderer> MakeTextRenderer(TByteSink& out, const TRenderOptions& options) {
  (void)options;
  return std::make_unique<TUtf8TextRenderer>(out);
}

std::unique_ptr<TRenderer> MakeRenderer(TOutputKind kind, TByteSink& out, const TRenderOptions& options) {
  switch (kind) {
    case TOutputKind::Text:
      break;
    case TOutputKind::Json:
      return MakeJsonRenderer(out, options);
    case TOutputKind::Markdown:
      return MakeMarkdownRenderer(out, options);
    case TOutputKind::Html:
      return MakeHtmlRenderer(out, options);
  }
  return MakeTextRenderer(out, options);
}

}  // namespace korvix
