#pragma once

namespace vigla {

// Shown in the start line, the status object and the panel state.
inline constexpr char kVersion[] = "0.4.0";

}  // namespace vigla
