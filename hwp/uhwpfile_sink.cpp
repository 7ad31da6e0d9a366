#include "hwp/uhwpfile_sink.h"

#include <algorithm>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace korvix {

void AdviseHugePages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (bytes < 4 * kHuge) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

void TStringSink::Reserve(size_t units) {
  const auto limit = static_cast<size_t>(kMaxTextUnits);
  const size_t need = std::min(limit, text_.size() + std::min(units, limit));
  if (need <= text_.capacity()) return;
  const size_t wanted = std::min(limit, std::max(need, text_.capacity() * 2));
  try {
    text_.reserve(wanted);
  } catch (const std::bad_alloc&) {
    // Only a speed-up: where the address space cannot be had, take what is
    // needed now, or nothing (the text still grows as it is appended).
    try {
      text_.reserve(need);
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  AdviseHugePages(text_.data(), text_.capacity() * sizeof(char16_t));
}

}  // namespace korvix
