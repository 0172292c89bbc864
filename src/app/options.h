#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vigla {

struct Options {
  bool no_tray = false;  // accepted for compatibility; it has no effect
  bool open = false;     // open the panel in the browser after start-up
  // Everything from the first argument that is not an option on.
  std::vector<std::string> args;
};

struct ParsedOptions {
  Options options;
  // -1 to go on; otherwise the process ends with this status (0 after help,
  // 2 after a bad option). The usage has already been written to err then.
  int exit_status = -1;
};

// Reads "-name", "--name" and "-name=value" options up to the first
// non-option argument or "--". What follows must begin with a command;
// anything else is refused like a bad option.
ParsedOptions ParseOptions(const std::vector<std::string>& argv, std::ostream& err);

}  // namespace vigla
