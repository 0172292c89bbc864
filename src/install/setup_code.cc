#include "base/files.h"
#include "base/json.h"
#include "install/commands.h"

namespace vigla {

std::string readSetupCode(const Machine& m) {
  Result<std::string> text = ReadFile(ServicePaths(m.root).settings, 1u << 20);
  if (!text) return "";
  Result<JsonValue> parsed = ParseJson(*text);
  if (!parsed || !parsed->is_object()) return "";
  return TextMember(parsed->as_object(), "setupCode");
}

void showSetupCode(const Machine& m) {
  std::string code = readSetupCode(m);
  if (!code.empty()) {
    m.out << "Panel kurulum kodu: " << code << "\n";
  } else {
    m.out << "Panel şifresi zaten oluşturulmuş. Unuttuysanız:  sudo " << kInstalledExecutable << " reset-panel\n";
  }
}

}  // namespace vigla
