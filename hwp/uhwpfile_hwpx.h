// THWPFileX: an HWPX document, a ZIP package of XML parts ("mimetype",
// "META-INF/container.xml", the package document, the section and
// master-page parts), read as structure events (hwp/uhwpfile_events.h) with
// the paragraph and section separators of HWP 5.0 for its text. Parts are
// read through TVirtualLayer_ZIP and parsed with expat as they inflate; no
// part is held in memory whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/stream.h"
#include "hwp/uhwpfile_events.h"
#include "hwp/uhwpfile_sink.h"

namespace korvix {

class THWPFileX {
 public:
  // password: for packages whose parts are encrypted (META-INF/manifest.xml
  // lists encryption data); without one such a package raises EProtectedFile.
  explicit THWPFileX(std::optional<std::string> password = std::nullopt);
  ~THWPFileX();
  THWPFileX(const THWPFileX&) = delete;
  THWPFileX& operator=(const THWPFileX&) = delete;

  // False when no such regular file exists; otherwise the text goes to sink
  // and the result is true, or an Exception is raised.
  bool LoadFromFile(const std::string& fileName, TTextSink& sink);
  // The whole package in stream (borrowed), its text to sink.
  void LoadFromStream(TStream& stream, TTextSink& sink);
  // The same walk reporting the document's structure: metadata, paragraph
  // styles and outline levels, tables, notes, headers, boxes, pictures.
  void LoadFromStream(TStream& stream, TDocumentSink& sink);

  // Threads that parse sections side by side: 0 (the default) as many as
  // the process may run on, 1 every section on the calling thread. The
  // events and the errors are the same either way.
  void SetThreads(int threads) { threads_ = threads; }

 private:
  std::optional<std::string> password_;
  int threads_ = 0;
};

// True when the stream begins with the ZIP local-file-header signature; the
// position is left unspecified.
bool HasZipSignature(TStream& stream);
// The same for bytes already read (size of them).
bool HasZipSignature(const uint8_t* head, size_t size);

// The loader's HWPX branch: THWPFileX over stream, its events to sink;
// threads as for SetThreads. With structure false only what the text needs
// is read (no metadata, styles or outline levels: the header and version
// parts are left unread).
void LoadHwpxDocument(TStream& stream, TDocumentSink& sink, const std::optional<std::string>& password,
                      int threads = 0, bool structure = true);

}  // namespace korvix
