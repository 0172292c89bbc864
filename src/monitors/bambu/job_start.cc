#include "monitors/bambu/job_start.h"

namespace vigla {

RunStart RunOfJobStart(std::string printer_key, const JobStart& start) {
  return RunStart::Seen(std::move(printer_key), start.job_key, start.start);
}

RunStart EndOfJobStart(std::string printer_key, const JobStart& start, std::string outcome, WallTime ended) {
  RunStart run = RunOfJobStart(std::move(printer_key), start);
  run.outcome = std::move(outcome);
  run.ended = ended;
  return run;
}

std::optional<JobStart> JobStartOfRun(const std::optional<RunStart>& run) {
  if (!run) return std::nullopt;
  return JobStart{run->job_key, run->started, run->Ended()};
}

}  // namespace vigla
