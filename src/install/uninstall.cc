#include <filesystem>

#include "install/commands.h"

namespace vigla {

void Uninstall(const Machine& m) {
  namespace fs = std::filesystem;
  const ServicePaths paths(m.root);
  std::error_code ignored;
  (void)m.run("systemctl", {"disable", "--now", kUnitName}, ChildOutput::kJoined);
  fs::remove(paths.unit_file, ignored);
  (void)m.run("systemctl", {"daemon-reload"}, ChildOutput::kJoined);
  // remove_all deletes links themselves, never what they point to, so a link
  // left in the service's data cannot make root delete files elsewhere.
  fs::remove_all(paths.install_dir, ignored);
  fs::remove_all(paths.data_dir, ignored);
  (void)m.run("userdel", {kServiceUser}, ChildOutput::kJoined);
  m.out << "Sparvel Vigla kaldırıldı. (Sparvel hesabınızdaki verilere dokunulmadı.)\n";
}

}  // namespace vigla
