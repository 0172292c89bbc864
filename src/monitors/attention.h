#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "events/event.h"
#include "monitors/summary.h"

namespace vigla {

// The last event of a printer's current run, which says best why a paused,
// failed or stopped run needs its owner.
class RunEvents {
 public:
  // Keeps the last of the events as the run's; the run is that of `file`.
  void Note(const std::vector<Event>& events, std::string_view file);
  // A new run began.
  void Clear();
  // The last event's title (without the printer's name) and body; "" when
  // the run of `file` has none.
  std::string For(std::string_view file) const;

 private:
  std::string file_;
  std::string text_;
};

// Sets values.attention, the short Turkish text of what a printer needs from
// its owner: an offline printer's reason, a paused, failed or stopped run's
// last event (`run_event`, or what its status says when it has none), or
// else a printer warning that is showing (`warning`); "" when none. Call
// with the status and the offline reason set.
void SetAttention(SummaryValues& values, std::string_view run_event, std::string_view warning);

}  // namespace vigla
