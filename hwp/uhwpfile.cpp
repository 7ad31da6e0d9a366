#include "hwp/uhwpfile.h"

namespace korvix {

void LoadHwpText(const std::string& fileName, std::u16string& text) {
  text.clear();
  {
    THWPFile3 hwp3;
    if (hwp3.LoadFromFile(fileName)) {
      text = hwp3.TakeText();
      return;
    }
  }
  THWPFile5 hwp5;
  if (hwp5.LoadFromFile(fileName)) text = hwp5.TakeText();
}

}  // namespace korvix
