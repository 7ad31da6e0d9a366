// HWPML documents (.hml): the word processor's XML save format, one XML file
// whose root element is HWPML, with the summary, styles and binary-item list
// in HEAD, the sections in BODY and the binary data in TAIL. Read in one
// streaming pass through expat that reports the structure events; nothing of
// the document is held but the content nested in the paragraph being read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/stream.h"
#include "hwp/uhwpfile_events.h"

namespace korvix {

// True when head (a file's first bytes) begins as an HWPML document does: an
// optional byte order mark, then an XML declaration or the root tag "<HWPML",
// in the encoding the mark (or, without one, the first bytes) gives. This is
// how the loader chooses the reader.
bool HasHwpmlStart(const uint8_t* head, size_t size);

// The same, and the first element within the stream's first 64 KiB is HWPML:
// format detection. The position is left unspecified.
bool HasHwpmlRoot(TStream& stream);

// Reads the HWPML document in stream (from its start) and reports it to sink:
// BeginDocument first, EndDocument after a load that succeeded. Errors: "Not
// an HWPML document" when the root element is another; "Damaged document"
// for XML that is not well-formed, declares a document type or an entity,
// nests past the bound, holds bytes its encoding cannot decode or more
// structure in one paragraph than the reader holds; "Paragraph lists nested
// too deeply"; the text bound.
void LoadHwpmlDocument(TStream& stream, TDocumentSink& sink);

}  // namespace korvix
