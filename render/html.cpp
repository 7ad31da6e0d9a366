#include <stdexcept>

#include "render/render.h"

namespace korvix {

// Placeholder until the html output lands.
std::unique_ptr<TRenderer> MakeHtmlRenderer(TByteSink& out, const TRenderOptions& options) {
  (void)out;
  (void)options;
  throw std::logic_error("the html output is not built yet");
}

}  // namespace korvix
