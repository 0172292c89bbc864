#include <sys/stat.h>
#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "base/settings.h"
#include "install/commands.h"

namespace vigla {
namespace {

constexpr size_t kMostSettingsBytes = 1u << 20;

// Only ENOENT counts as missing. Another failure, such as a folder that may not be searched, gives
// true, so ShowSetupCode goes on to the read and reports that error instead.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

std::string ReadSetupCode(const Machine& m) {
  Result<std::string> text = ReadFileOfFolderOwner(ServicePaths(m.root).settings, kMostSettingsBytes);
  if (!text) return "";
  Result<JsonValue> parsed = ParseJson(*text);
  if (!parsed || !parsed->IsObject()) return "";
  return TextMember(parsed->AsObject(), "setupCode");
}

int ShowSetupCode(const Machine& m, const std::vector<std::string>& command_line) {
  // The folder an agent started here uses; only the service's needs root.
  const bool service = m.data_dir == kServiceDataDir;
  if (service && !m.is_root) return AskForRoot(m, command_line);
  const ServicePaths service_paths(m.root);
  const std::string path = service ? service_paths.settings : JoinPath(m.data_dir, "settings.json");
  if (!Exists(path)) {
    m.out << "Ayar dosyası yok: " << path << "\nSparvel Vigla bu klasörle hiç başlatılmamış.";
    if (!service && Exists(service_paths.data_dir)) {
      m.out << " Servisin kodu için:  sudo " << kInstalledExecutable << " setup-code";
    }
    m.out << '\n';
    return 1;
  }
  // Root reads a folder of the service user, who may put a link or a FIFO
  // in the settings' place.
  Result<std::string> text = ReadFileOfFolderOwner(path, kMostSettingsBytes);
  if (!text) {
    m.out << "Ayar dosyası okunamadı: " << text.error().message() << '\n';
    return 1;
  }
  if (Result<JsonValue> parsed = ParseJson(*text); !parsed || !parsed->IsObject()) {
    m.out << "Ayar dosyası okunamadı: " << path << " bir JSON nesnesi değil\n";
    return 1;
  }
  const SettingsValues values = DecodeSettings(*text);
  if (!values.setup_code.empty()) {
    m.out << "Panel kurulum kodu: " << values.setup_code << "\n";
    return 0;
  }
  if (!values.panel_password_hash.empty()) {
    m.out << "Panel şifresi zaten oluşturulmuş. Unuttuysanız:  ";
    if (service) {
      m.out << "sudo " << kInstalledExecutable << " reset-panel\n";
    } else {
      m.out << "Sparvel Vigla'yı durdurun, " << path
            << " dosyasından \"panelPasswordHash\" satırını silin ve yeniden başlatın; yeni kurulum kodunu "
               "yazar.\n";
    }
    return 0;
  }
  m.out << "Bu ayarlarda kurulum kodu yok: panel yalnızca bu makineden açılıyorsa şifre istemez; yoksa Sparvel "
           "Vigla başladığında kodu yazar.\n";
  return 1;
}

}  // namespace vigla
