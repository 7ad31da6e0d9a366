// Differential fuzz target: the XML scanner against expat. Whatever the
// scanner reads (fed in pieces whose size the first byte chooses), expat must
// read too, with the same elements, attributes and text; a document the
// scanner declines is expat's alone and is not compared.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/exception.h"
#include "base/stream.h"
#include "hwp/uhwpfile_xmlscan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] == 0 ? size : data[0];
  const char* xml = reinterpret_cast<const char*>(data + 1);
  const size_t n = size - 1;

  korvix::TXmlEventLog scanned;
  korvix::TXmlScanner scanner(scanned);
  bool accepted = true;
  for (size_t at = 0; at < n && accepted; at += piece)
    accepted = scanner.Feed(xml + at, std::min(piece, n - at), false);
  if (accepted) accepted = scanner.Feed(nullptr, 0, true);
  if (!accepted) return 0;

  korvix::TXmlEventLog parsed;
  korvix::TXmlParser expat(parsed);
  korvix::TMemoryStream stream(std::string_view(xml, n));
  try {
    expat.Parse(stream);
  } catch (const korvix::EStreamError&) {
    abort();  // the scanner read what expat refuses
  }
  if (scanned.Done() != parsed.Done()) abort();  // the two read it differently
  return 0;
}
