#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "install/machine.h"

namespace vigla {

// Runs a maintenance command when the first of args (what is left after the
// options) is "install", "uninstall", "setup-code" or "reset-panel", and
// returns the exit status the process ends with; nullopt when args hold no
// command and the agent should start. Without root rights it prints the
// command line to repeat with sudo and returns 1 (setup-code only when it
// reads the service's folder). command_line is the whole argv, program path
// included.
std::optional<int> HandleInstall(const std::vector<std::string>& args, const std::vector<std::string>& command_line,
                                 const Machine& machine);

// Installs the running executable as the systemd service "sparvel-vigla"
// under the user "vigla", starts it and prints where its panel is.
Status LinuxInstall(const Machine& machine);

// Stops and removes the service, its files, its data and its user. Failures
// are ignored so that a half-installed agent is removed as far as possible.
void Uninstall(const Machine& machine);

// Prints the command line to repeat with sudo; returns 1.
int AskForRoot(const Machine& machine, const std::vector<std::string>& command_line);

// Prints the panel setup code from the settings in machine.data_dir, or how
// to reset the panel password; returns the exit status: 1 when there is no
// code to show for want of a settings file, a readable one or any code.
int ShowSetupCode(const Machine& machine, const std::vector<std::string>& command_line);

// Clears the panel password of the installed service and gives it a new
// setup code; returns the exit status.
int ResetPanel(const Machine& machine);

// "setupCode" of the service's settings file; empty when the file cannot be
// read, does not parse or has no such text member.
std::string ReadSetupCode(const Machine& machine);

}  // namespace vigla
