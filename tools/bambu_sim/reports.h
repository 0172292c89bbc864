#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace vigla::sim {

// The "print" object of a captured report in reports/ (see its README). A
// file that is missing or broken aborts: the captures are part of the tree.
JsonObject LoadReport(const std::string& name);

// The "print" objects of a file holding one report per line.
std::vector<JsonObject> LoadReportLines(const std::string& name);

}  // namespace vigla::sim
