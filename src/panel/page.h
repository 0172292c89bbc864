#pragma once

#include <string_view>

namespace vigla {

// The panel page (page/index.html), compiled into the executable.
extern const std::string_view kPanelPage;

}  // namespace vigla
