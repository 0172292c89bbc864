#include "install/commands.h"

namespace vigla {
namespace {

// True when a Debian package owns the installed executable. A package that
// was removed but not purged owns it no more, so install works again then.
bool InstalledByPackage(const Machine& machine) {
  return machine.run("dpkg-query", {"--search", kInstalledExecutable}, ChildOutput::kDiscarded).ok();
}

}  // namespace

int AskForRoot(const Machine& machine, const std::vector<std::string>& command_line) {
  machine.out << "Bu işlem için yönetici izni gerekir:  sudo";
  for (const std::string& word : command_line) machine.out << ' ' << word;
  machine.out << '\n';
  return 1;
}

std::optional<int> HandleInstall(const std::vector<std::string>& args, const std::vector<std::string>& command_line,
                                 const Machine& machine) {
  if (args.empty()) return std::nullopt;
  const std::string& command = args.front();
  if (command != "install" && command != "uninstall" && command != "setup-code" && command != "reset-panel") {
    return std::nullopt;
  }
  // Reading the code of an agent run by hand takes no more rights than
  // that agent had; the command says itself when it needs root.
  if (command == "setup-code") return ShowSetupCode(machine, command_line);
  if (!machine.is_root) return AskForRoot(machine, command_line);
  // Files that dpkg owns are changed and removed by apt alone.
  if ((command == "install" || command == "uninstall") && InstalledByPackage(machine)) {
    machine.out << "Sparvel Vigla paketle kurulmuş; güncellemek ve kaldırmak için apt kullanın.\n";
    return 1;
  }
  if (command == "install") {
    if (Status s = LinuxInstall(machine); !s.ok()) {
      machine.out << "Kurulum hatası: " << s.message() << '\n';
      return 1;
    }
    return 0;
  }
  if (command == "uninstall") {
    Uninstall(machine);
    return 0;
  }
  return ResetPanel(machine);
}

}  // namespace vigla
