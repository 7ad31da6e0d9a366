// Fuzz target: the Markdown and HTML renderers on event sequences made from
// the input (fuzz/markup_program.h).
#include <cstddef>
#include <cstdint>

#include "fuzz/markup_program.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvix::fuzz::RenderMarkupProgram(data, size);
  return 0;
}
