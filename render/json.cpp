#include <stdexcept>

#include "render/render.h"

namespace korvix {

// Placeholder until the json output lands.
std::unique_ptr<TRenderer> MakeJsonRenderer(TByteSink& out, const TRenderOptions& options) {
  (void)out;
  (void)options;
  throw std::logic_error("the json output is not built yet");
}

}  // namespace korvix
