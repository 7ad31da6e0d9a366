// Fuzz target: the compound-file layer: open, list, read every stream, create one on a copy, reopen.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvix::fuzz::WalkCfb({data, size});
  return 0;
}
