#pragma once

#include <string>

namespace vigla {

// Starts "xdg-open" with the URL as its only argument, without a shell and
// without waiting for it. A failure to start it is ignored.
void OpenBrowser(const std::string& url);

}  // namespace vigla
