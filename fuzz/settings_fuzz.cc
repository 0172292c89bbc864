// The settings file as read at start: hand-edited, so anything at all.
#include <cstdint>
#include <string_view>

#include "base/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigla;
  SettingsValues values = DecodeSettings(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)PanelRequiresPassword(values.panel_host);
  (void)EncodeSettings(values);
  return 0;
}
