#include "jobfiles/job_figures.h"

#include "base/log.h"
#include "jobfiles/gcode_download.h"
#include "jobfiles/job_archive.h"

namespace vigla {

std::optional<SliceInfo> FetchJobFigures(const std::string& host, std::string_view access_code,
                                         std::string_view subtask_name, std::string_view gcode_file,
                                         const FtpsOptions& options) {
  auto fail = [&](const Status& error) -> std::optional<SliceInfo> {
    Logf("3MF indirilemedi (%s): %s", host, error.message());
    return std::nullopt;
  };
  Result<FtpsConn> conn = FtpsDial(host, options);
  if (!conn) return fail(conn.error());
  if (Status s = conn->Login(access_code); !s.ok()) return fail(s);
  Result<std::optional<JobArchive>> archive = FetchJob3MF(*conn, subtask_name, gcode_file);
  if (!archive) {
    fail(archive.error());
    return DownloadJobGcodeStats(host, access_code, gcode_file, options);
  }
  if (*archive) {
    if (std::optional<SliceInfo> info = ParseSliceInfo(**archive, PlateIndex(gcode_file))) return info;
  }
  return JobGcodeStats(*conn, host, gcode_file);
}

}  // namespace vigla
