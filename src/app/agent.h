#pragma once

#include <string>
#include <vector>

namespace vigla {

// The whole start-up of the executable; returns the exit status.
int RunAgent(const std::vector<std::string>& argv);

}  // namespace vigla
