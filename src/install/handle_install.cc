#include "install/commands.h"

namespace vigla {

std::optional<int> handleInstall(const std::vector<std::string>& args,
                                 const std::vector<std::string>& command_line, const Machine& machine) {
  if (args.empty()) return std::nullopt;
  const std::string& command = args.front();
  if (command != "install" && command != "uninstall" && command != "setup-code" && command != "reset-panel") {
    return std::nullopt;
  }
  if (!machine.is_root) {
    machine.out << "Bu işlem için yönetici izni gerekir:  sudo";
    for (const std::string& word : command_line) machine.out << ' ' << word;
    machine.out << '\n';
    return 1;
  }
  if (command == "install") {
    if (Status s = linuxInstall(machine); !s.ok()) {
      machine.out << "Kurulum hatası: " << s.message() << '\n';
      return 1;
    }
    return 0;
  }
  if (command == "uninstall") {
    uninstall(machine);
    return 0;
  }
  if (command == "setup-code") {
    showSetupCode(machine);
    return 0;
  }
  return resetPanel(machine);
}

}  // namespace vigla
