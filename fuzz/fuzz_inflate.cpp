// Fuzz target: InflateStream and TUnzlibStream on arbitrary compressed data.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvix::fuzz::Inflate({data, size});
  return 0;
}
