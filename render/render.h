// The outputs rendered from a document's structure events: one renderer per
// output, each in its own file (text.h, json.*, markdown.*, html.*), chosen
// here by the front ends (korvix-text, the library, the Python module, the
// server), which only pick one and feed it the loader's events.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hwp/uhwpfile_events.h"

namespace korvix {

class THwpItems;

enum class TOutputKind { Text, Json, Markdown, Html };

// "text", "json", "md", "html" (also "markdown"); nullopt for anything else.
std::optional<TOutputKind> OutputKindFromName(std::string_view name);
const char* OutputKindName(TOutputKind kind);
// The media type of the output ("text/plain; charset=utf-8", ...).
const char* OutputMediaType(TOutputKind kind);

// Where a renderer writes its UTF-8 bytes, as they are ready.
class TByteSink {
 public:
  virtual ~TByteSink() = default;
  virtual void Write(const char* data, size_t size) = 0;
  void Write(std::string_view bytes) { Write(bytes.data(), bytes.size()); }
};

// Gathers the bytes in one string.
class TStringByteSink final : public TByteSink {
 public:
  explicit TStringByteSink(std::string& out) : out_(out) {}
  void Write(const char* data, size_t size) override { out_.append(data, size); }

 private:
  std::string& out_;
};

struct TRenderOptions {
  // Markdown tables: Auto writes a pipe table when the table has no merged
  // cell and no cell holding more than one paragraph, a nested table or an
  // object, else an HTML table; Html always HTML; Repeat and Blank always pipe
  // tables, a merged cell's text repeated in every position it covers or
  // those positions left empty.
  enum class TMdTables { Auto, Html, Repeat, Blank };
  TMdTables MdTables = TMdTables::Auto;
  // Markdown equations: an inline code span, or $...$.
  enum class TMdMath { Code, Dollars };
  TMdMath MdMath = TMdMath::Code;
  // Headers and footers in Markdown and HTML.
  bool HeadersFooters = true;
  // Folder the document's images are written to and referenced from
  // (Markdown and HTML); empty: placeholders, nothing written.
  std::string ImagesDir;
  // The document's embedded items (hwp/uhwpfile_items.h, borrowed), read
  // for ImagesDir; without it pictures stay placeholders.
  THwpItems* Items = nullptr;
};

// A document sink that writes an output. Finish() after a load that
// succeeded writes what is still held (footnotes, closing brackets);
// Abort(message) after a failed one ends the output as well as it can (the
// JSON output stays a valid document, with the error).
class TRenderer : public TDocumentSink {
 public:
  virtual void Finish() {}
  virtual void Abort(std::string_view message) { (void)message; }
};

// Each output's renderer; the text output writes the text as UTF-8 with the
// format's own separators (CR or CR LF), as LoadHwpText gives it.
std::unique_ptr<TRenderer> MakeTextRenderer(TByteSink& out, const TRenderOptions& options);
std::unique_ptr<TRenderer> MakeJsonRenderer(TByteSink& out, const TRenderOptions& options);
std::unique_ptr<TRenderer> MakeMarkdownRenderer(TByteSink& out, const TRenderOptions& options);
std::unique_ptr<TRenderer> MakeHtmlRenderer(TByteSink& out, const TRenderOptions& options);
std::unique_ptr<TRenderer> MakeRenderer(TOutputKind kind, TByteSink& out, const TRenderOptions& options = {});

}  // namespace korvix
