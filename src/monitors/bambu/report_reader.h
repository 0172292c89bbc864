#pragma once

#include <string_view>

#include "monitors/bambu/bambu_state.h"

namespace vigla {

// Reads one MQTT report of a Bambu printer straight into `report`, without
// building a document: the members of its "print" object that the agent
// reads, nothing else. False, with `report` unusable, when the payload is
// not a JSON object with a "print" object (also when nested deeper than
// kMaxJsonDepth). Bytes that are not UTF-8 inside texts read as U+FFFD.
// `report` is cleared first; its buffers serve report after report.
bool ReadReport(std::string_view payload, BambuState& report);

}  // namespace vigla
