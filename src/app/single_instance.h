#pragma once

#include "base/clock.h"
#include "base/settings.h"

namespace vigla {

// True when anything accepts a TCP connection on the panel's own loopback
// address (PanelLoopbackHost) at the panel port within 500 ms. Nothing is
// sent.
bool AlreadyRunning(const SettingsValues& settings, const Clock& clock);

// Asks the running agent to show its panel ("POST /api/show" with the request
// marker, 3 s in all). True only on status 200. Sends nothing when the panel
// needs a password, since the running agent refuses the request then.
bool RequestShow(const SettingsValues& settings);

}  // namespace vigla
