// Differential fuzz target: the XML scanner against expat. Whatever the
// scanner reads (fed in pieces whose size the first byte chooses), expat must
// read too, with the same elements, attributes and text; a document the
// scanner declines is expat's alone and is not compared.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/exception.h"
#include "hwp/uhwpfile_xmlscan.h"

namespace {

class TRecording final : public korvix::TXmlEvents {
 public:
  void Start(const char* name, const char** attributes) override {
    Close();
    out += '<';
    out += name;
    for (size_t i = 0; attributes[i]; i += 2) {
      out += '\0';
      out += attributes[i];
      out += '=';
      out += attributes[i + 1];
    }
    out += '>';
  }
  void End() override {
    Close();
    out += "</>";
  }
  void Text(const char* text, int length) override { text_.append(text, static_cast<size_t>(length)); }
  std::string Done() {
    Close();
    return out;
  }

 private:
  void Close() {
    if (text_.empty()) return;
    out += '{';
    out += text_;
    out += '}';
    text_.clear();
  }
  std::string out;
  std::string text_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] == 0 ? size : data[0];
  const char* xml = reinterpret_cast<const char*>(data + 1);
  const size_t n = size - 1;

  TRecording scanned;
  korvix::TXmlScanner scanner(scanned, 64);
  bool accepted = true;
  for (size_t at = 0; at < n && accepted; at += piece)
    accepted = scanner.Feed(xml + at, std::min(piece, n - at), false);
  if (accepted) accepted = scanner.Feed(nullptr, 0, true);
  if (!accepted) return 0;

  TRecording parsed;
  korvix::TExpatReader expat(parsed, 64);
  try {
    expat.Feed(xml, n, true);
  } catch (const korvix::EStreamError&) {
    abort();  // the scanner read what expat refuses
  }
  if (scanned.Done() != parsed.Done()) abort();  // the two read it differently
  return 0;
}
