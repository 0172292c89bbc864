/*
 * Supplies the Machine that acts on the real system, and derives the service's paths from a
 * machine's root.
 */
#include "install/machine.h"

#include <unistd.h>
#include <iostream>
#include <thread>

#include "base/settings.h"
#include "install/run.h"

namespace vigla {

Machine RealMachine() {
  return Machine{
      .out = std::cout,
      .root = "",
      .is_root = ::geteuid() == 0,
      .run = RunProgram,
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      .data_dir = ProcessDataDir(),
  };
}

// Members are initialized in the order the header declares them, so executable and data_dir must
// stay declared ahead of executable_new and settings, which are built from them. The root is
// joined as it is: "/tmp/x" gives "/tmp/x/opt/sparvel-vigla".
ServicePaths::ServicePaths(const std::string& root)
    : install_dir(root + "/opt/sparvel-vigla"),
      executable(root + kInstalledExecutable),
      executable_new(executable + ".new"),
      data_dir(root + kServiceDataDir),
      settings(data_dir + "/settings.json"),
      unit_file(root + "/etc/systemd/system/sparvel-vigla.service") {}

}  // namespace vigla
