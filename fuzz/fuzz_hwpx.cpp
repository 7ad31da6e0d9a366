// Fuzz target: the HWPX reader on a package, or on one section's XML wrapped
// in a package (any input without the ZIP signature), with a retry under a
// password for protected packages.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvix::fuzz::LoadHwpx({data, size});
  return 0;
}
