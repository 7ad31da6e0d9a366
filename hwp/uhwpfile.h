// Document text extraction: LoadHwpText and the readers behind it.
#pragma once

#include <optional>
#include <string>

#include "base/stream.h"
#include "hwp/uhwpfile_events.h"
#include "hwp/uhwpfile_hwp3.h"
#include "hwp/uhwpfile_hwp3codes.h"
#include "hwp/uhwpfile_hwp5.h"
#include "hwp/uhwpfile_hwpml.h"
#include "hwp/uhwpfile_hwpx.h"
#include "hwp/uhwpfile_inflate.h"
#include "hwp/uhwpfile_sink.h"

namespace korvix {

struct TLoadOptions {
  // For password-protected documents (HWPX); without one such a document
  // raises EProtectedFile.
  std::optional<std::string> Password;
  // Threads that decode the sections of one HWP 5.0 or HWPX document: 0 takes the
  // cores the process may use, 1 reads on the calling thread (for callers
  // that read several documents at once).
  int Threads = 0;
};

// The format of the document in stream, judged from its content alone; the
// stream is read from its start and left at an unspecified position.
THwpFormat DetectHwpFormat(TStream& stream);
// The same for a file; None when the path names no readable regular file.
THwpFormat DetectHwpFormat(const std::string& fileName);

// Hands the document's text to sink as it is read: the HWP 3.0 reader for a
// file with its signature, the HWPX reader for a ZIP package, the HWPML reader
// for an XML document, the HWP 5.0 reader for anything else. Returns the
// format read, None (nothing delivered) when the path names no regular file. Errors are raised as Exception;
// text delivered before an error is the text of what was read before it.
THwpFormat LoadHwpDocument(const std::string& fileName, TTextSink& sink, const TLoadOptions& options = {});
// The same for a document held in a stream (read from its start).
THwpFormat LoadHwpDocument(TStream& stream, TTextSink& sink, const TLoadOptions& options = {});

// Reports the document's structure to sink as it is read (the same readers;
// the text sinks above are the text output over these events). Returns as
// LoadHwpDocument does; nothing is delivered for None.
THwpFormat LoadHwpDocument(const std::string& fileName, TDocumentSink& sink,
                           const TLoadOptions& options = {});
THwpFormat LoadHwpDocument(TStream& stream, TDocumentSink& sink, const TLoadOptions& options = {});

// Fills text with the document's text (HWP 3.0, HWPX, HWPML, then HWP 5.0); empty
// when no reader accepts the file. Errors are raised as Exception.
void LoadHwpText(const std::string& fileName, std::u16string& text);

}  // namespace korvix
