// The settings file as read at start: hand-edited, so anything at all.
#include <cstdint>
#include <string_view>

#include "base/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigla;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SettingsValues values = DecodeSettings(text);
  (void)PanelRequiresPassword(values.panel_host);
  (void)EncodeSettings(values);
  // What a file that does not parse still gives.
  (void)EncodeSettings(SalvageSettings(text));
  return 0;
}
