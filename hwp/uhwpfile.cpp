#include "hwp/uhwpfile.h"

namespace korvix {

void LoadHwpText(const std::string& /*fileName*/, std::u16string& text) { text.clear(); }

}  // namespace korvix
