// UTF-16 <-> UTF-8 conversion. Unpaired surrogates and malformed UTF-8 become
// U+FFFD; nothing is dropped silently.
#pragma once

#include <string>
#include <string_view>

namespace korvix {

std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace korvix
