#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/status.h"

namespace vigla {

// When the agent saw a printer's current job begin. Prints sent over the LAN
// carry neither a job id nor a start time, so this moment is what tells two
// runs of the same file apart; it is kept on disk, one small file per
// printer, so that an agent restarted during or after the job finds the
// same moment again and repeats no event.
struct JobStart {
  std::string job_key;
  WallTime start;
};

// "<printer key>.json" in the folder (DataPaths::job_starts); bytes of the
// key other than letters, digits, "-" and "_" are written as "%XX", so no
// key can name a file elsewhere.
std::string JobStartPath(std::string_view folder, std::string_view printer_key);

// The stored start; none when the file is missing, holds none, or holds a
// torn one (its check does not match).
std::optional<JobStart> LoadJobStart(const std::string& path);

// Replaces the stored start, rewriting the file in place with a check of its
// members (folder and file made when missing).
Status SaveJobStart(const std::string& path, const JobStart& start);

}  // namespace vigla
