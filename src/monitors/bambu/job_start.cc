#include "monitors/bambu/job_start.h"

namespace vigla {

RunStart RunOfJobStart(std::string printer_key, const JobStart& start) {
  return RunStart::Seen(std::move(printer_key), start.job_key, start.start);
}

std::optional<JobStart> JobStartOfRun(const std::optional<RunStart>& run) {
  if (!run) return std::nullopt;
  return JobStart{run->job_key, run->started};
}

}  // namespace vigla
