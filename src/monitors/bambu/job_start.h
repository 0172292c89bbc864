#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "store/store.h"

namespace vigla {

// When the agent saw a printer's current job begin. Prints sent over the LAN
// carry neither a job id nor a start time, so this moment is what tells two
// runs of the same file apart; it is kept in the database as the start of
// the printer's run, so that an agent restarted during or after the job
// finds the same moment again and repeats no event.
struct JobStart {
  std::string job_key;
  WallTime start;
  // The run has ended (its finish or failure was told, or it ended
  // unseen): the printer printing its file again is a new run.
  bool ended = false;
};

// The run that begins with a job start, the same run ended as `outcome`
// says, and the job start of a printer's newest run.
RunStart RunOfJobStart(std::string printer_key, const JobStart& start);
RunStart EndOfJobStart(std::string printer_key, const JobStart& start, std::string outcome, WallTime ended);
std::optional<JobStart> JobStartOfRun(const std::optional<RunStart>& run);

}  // namespace vigla
