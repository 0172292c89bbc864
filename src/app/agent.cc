#include "app/agent.h"

#include <iostream>

#include "app/options.h"
#include "app/single_instance.h"
#include "base/browser.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/version.h"
#include "install/commands.h"

namespace vigla {

int RunAgent(const std::vector<std::string>& argv) {
  ParsedOptions parsed = ParseOptions(argv, std::cerr);
  if (parsed.exit_status >= 0) return parsed.exit_status;
  if (std::optional<int> status = handleInstall(parsed.options.Args, argv, RealMachine())) return *status;

  setupLog();
  std::unique_ptr<Settings> settings = LoadSettings();
  const SettingsValues values = settings->Get();

  if (alreadyRunning(values)) {
    if (!requestShow(values)) openBrowser(PanelURL(values.PanelPort));
    return 0;
  }

  logf("Sparvel Vigla %s başlıyor", kVersion);
  if (!values.SetupCode.empty()) {
    logf("Panel kurulum kodu: %s (panel şifresi oluştururken istenir)", values.SetupCode);
  }
  return 0;
}

}  // namespace vigla
