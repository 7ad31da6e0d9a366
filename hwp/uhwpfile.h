// Document text extraction: LoadHwpText and the readers behind it.
#pragma once

#include <string>

#include "hwp/uhwpfile_hwp3.h"
#include "hwp/uhwpfile_hwp3codes.h"
#include "hwp/uhwpfile_hwp5.h"
#include "hwp/uhwpfile_inflate.h"

namespace korvix {

// Fills text with the document's text (HWP 3.0 first, then HWP 5.0); empty
// when no reader accepts the file. Errors are raised as Exception.
void LoadHwpText(const std::string& fileName, std::u16string& text);

}  // namespace korvix
