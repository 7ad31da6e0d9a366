// Fuzz target: TMaskFile and the virtual layer's path helpers.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvix::fuzz::MaskAndPaths({data, size});
  return 0;
}
