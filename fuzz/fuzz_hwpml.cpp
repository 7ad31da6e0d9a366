// Fuzz target: the HWPML reader on an XML document, its structure events
// checked for nesting and, after a load that succeeded, for being closed.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvix::fuzz::LoadHwpml({data, size});
  return 0;
}
