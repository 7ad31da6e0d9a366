// Replays a document written in the JSON document model as structure
// events: hand-made documents for the tests of the outputs. Besides the
// model's keys, a paragraph may give its text as "text16", an array of
// UTF-16 units (for units JSON text cannot hold: unpaired surrogates), and
// "pieces", the number of units per Text event (to split text anywhere).
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "hwp/uhwpfile_events.h"

namespace korvix::fixtures {

// BeginDocument .. EndDocument for model; raises std::invalid_argument for a
// key of the wrong kind.
void ReplayModel(const nlohmann::json& model, TDocumentSink& sink);
void ReplayModel(std::string_view modelJson, TDocumentSink& sink);

}  // namespace korvix::fixtures
