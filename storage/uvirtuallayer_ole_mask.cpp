// Name masks.
#include "storage/uvirtuallayer_ole_helpers.h"

namespace korvix {

// Positions i (mask) and j (name) count from 1, as the matching rules are
// stated that way; names are UTF-8, compared byte by byte.
bool TMaskFile::Matches(const std::string& name) const {
  const std::string& mask = Mask;
  const size_t maskLen = mask.size();
  const size_t nameLen = name.size();
  if (maskLen == 0) return nameLen == 0;
  size_t i = 0, j = 0;
  bool failed = false;
  while (true) {
    ++i;
    if (i > maskLen) break;
    ++j;
    if (j > nameLen) break;
    const char c = mask[i - 1];
    if (c == '?') continue;
    if (c == '*') {
      if (i == maskLen) {
        j = nameLen;
      } else if (mask[i] != name[j - 1]) {
        if (j != nameLen) --i;
      } else if (j > 1) {
        --j;
      }
      continue;
    }
    if (c == name[j - 1] || name[j - 1] == '?') continue;
    failed = true;
    break;
  }
  if (failed || j < nameLen) return false;
  if (i > maskLen) return true;
  return i == maskLen && mask[i - 1] == '*';
}

}  // namespace korvix
