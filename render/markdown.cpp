#include <stdexcept>

#include "render/render.h"

namespace korvix {

// Placeholder until the markdown output lands.
std::unique_ptr<TRenderer> MakeMarkdownRenderer(TByteSink& out, const TRenderOptions& options) {
  (void)out;
  (void)options;
  throw std::logic_error("the markdown output is not built yet");
}

}  // namespace korvix
