// Fuzz target: LoadHwpText's two readers on arbitrary bytes (HWP 3.0, then HWP 5.0).
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvix::fuzz::LoadHwp({data, size});
  return 0;
}
