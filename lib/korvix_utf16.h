// Not installed: the document reading of korvix/korvix.h with the text left
// in UTF-16, as the readers produce it, for the Python module (whose strings
// are built from it without a trip through UTF-8). Exported from
// libkorvix.so.0 all the same, for the module of python3-korvix, which links
// the library and depends on its exact version.
#pragma once

#include <string>

#include "korvix/korvix.h"

namespace korvix {

struct DocumentUtf16 {
  std::string format;
  std::u16string text;  // may hold unpaired surrogates; ExtractText turns each into U+FFFD
};

KORVIX_API DocumentUtf16 ExtractTextUtf16(const std::string& path, const ReadOptions& options = {});
KORVIX_API DocumentUtf16 ExtractTextUtf16FromMemory(const void* data, std::size_t size,
                                                    const ReadOptions& options = {});

}  // namespace korvix
