#pragma once

namespace vigla {

// Every POST to the panel carries this header with this value: the page, the
// show request of a second start and the panel's own check share it, so that
// a page from another site cannot post to the panel.
inline constexpr char kRequestMarkerHeader[] = "X-Vigla";
inline constexpr char kRequestMarkerValue[] = "1";

}  // namespace vigla
