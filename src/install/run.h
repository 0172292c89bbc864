#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "install/machine.h"

namespace vigla {

// The real CommandRunner: spawns the program with the argument vector,
// sharing our standard output and error (or sending both to /dev/null),
// and waits for it to end.
Status RunProgram(const std::string& program, const std::vector<std::string>& args,
                  ChildOutput output = ChildOutput::kJoined);

}  // namespace vigla
