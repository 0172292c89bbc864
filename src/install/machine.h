#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/status.h"

namespace vigla {

// Where a child's standard output and standard error go.
enum class ChildOutput { kJoined, kDiscarded };

// Runs a program found on the search path with an argument vector (never a
// shell) and waits for it. An error when it cannot be started or does not
// exit with status 0.
using CommandRunner =
    std::function<Status(const std::string& program, const std::vector<std::string>& args, ChildOutput output)>;

// Everything the maintenance commands touch outside the process. The
// executable uses RealMachine(); tests use a temporary root, a runner that
// records the commands and a sleep that returns at once.
struct Machine {
  std::ostream& out;     // messages for the person at the terminal
  std::string root;      // prefixed to every fixed path below; empty on the real machine
  bool is_root = false;  // the effective user id is 0
  CommandRunner run;
  std::function<void(std::chrono::milliseconds)> sleep;
  // The data directory an agent started here would use (ProcessDataDir):
  // setup-code reads the settings there.
  std::string data_dir;
};

// Standard output, "/", the process's effective user id, run(), a real sleep
// and the process's data directory.
Machine RealMachine();

// The fixed places of the installed service. The texts shown to the user and
// the unit file always name the real paths; these carry the machine's root.
struct ServicePaths {
  explicit ServicePaths(const std::string& root);

  std::string install_dir;     // /opt/sparvel-vigla
  std::string executable;      // /opt/sparvel-vigla/sparvel-vigla
  std::string executable_new;  // the copy that replaces it by a rename
  std::string data_dir;        // /var/lib/sparvel-vigla
  std::string settings;        // /var/lib/sparvel-vigla/settings.json
  std::string unit_file;       // /etc/systemd/system/sparvel-vigla.service
};

inline constexpr char kServiceUser[] = "vigla";
inline constexpr char kServiceOwner[] = "vigla:vigla";
inline constexpr char kUnitName[] = "sparvel-vigla";
inline constexpr char kInstalledExecutable[] = "/opt/sparvel-vigla/sparvel-vigla";

}  // namespace vigla
