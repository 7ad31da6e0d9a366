// Fuzz target: the HWPML reader's structure events into the JSON output
// (see LoadJson): balanced events after every load, valid JSON after every
// failure.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvix::fuzz::LoadJson(korvix::fuzz::TJsonReader::Hwpml, {data, size});
  return 0;
}
