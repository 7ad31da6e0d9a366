// Hand-made structure event sequences for the document model's tests and for
// the schema check's samples: every kind of block, hostile grids and texts,
// deep nesting. A script is a list of steps, so that a test can replay any
// prefix of it (an aborted read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hwp/uhwpfile_events.h"

namespace korvix::fixtures {

class TEventScript {
 public:
  explicit TEventScript(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }
  size_t Size() const { return steps_.size(); }
  // Hands the first count steps to sink.
  void Play(TDocumentSink& sink, size_t count = SIZE_MAX) const;

  // Steps, each one event.
  TEventScript& Document(THwpFormat format);
  TEventScript& Metadata(const TMetadata& metadata);
  TEventScript& Section();
  TEventScript& EndSection();
  TEventScript& Paragraph(const TParagraphInfo& info = {});
  // Text as one piece.
  TEventScript& Text(std::u16string_view units);
  TEventScript& Link(std::string_view url);
  TEventScript& EndLink();
  TEventScript& EndParagraph();
  // A whole paragraph of one piece of text.
  TEventScript& Para(std::u16string_view text, const TParagraphInfo& info = {});
  TEventScript& Table(uint32_t rows, uint32_t cols);
  TEventScript& Cell(uint32_t row, uint32_t col, uint32_t rowSpan = 1, uint32_t colSpan = 1,
                     bool header = false);
  TEventScript& EndCell();
  TEventScript& EndTable();
  TEventScript& Container(TContainerKind kind, uint32_t number = 0);
  TEventScript& EndContainer();
  TEventScript& Image(std::string_view name, std::string_view mediaType);
  TEventScript& Equation(std::u16string_view script);
  TEventScript& EndDocument();

 private:
  TEventScript& Add(std::function<void(TDocumentSink&)> step);
  std::string name_;
  std::vector<std::function<void(TDocumentSink&)>> steps_;
};

// Every block kind with its optional keys: metadata, headings and styles,
// links around surrogate pairs, a captioned table with header cells, merged
// cells stored out of order and a nested table, notes, headers and footers,
// a text box, a comment, a master page, a caption of a picture, an image, an
// equation, an empty section.
TEventScript EveryBlockScript();
// Cells outside the declared grid, spans past the edge, tables that declare
// no grid, a table of no cells, a 65535 x 65535 declaration, the largest
// addresses and spans.
TEventScript HostileGridScript();
// Texts that need escaping or replacing: controls, quotes, U+2028, unpaired
// surrogates at piece ends, a pair split between pieces; malformed UTF-8 in
// names; a date that is not ISO 8601; a heading level past 7.
TEventScript HostileTextScript();
// Tables nested depth deep, a text box in the innermost cell.
TEventScript DeepNestingScript(int depth);
// All of the above.
std::vector<TEventScript> ModelScripts();

}  // namespace korvix::fixtures
