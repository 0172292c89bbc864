#include "jobfiles/job_figures.h"

#include "jobfiles/gcode_download.h"
#include "jobfiles/job_archive.h"
#include "jobfiles/plate_gcode.h"

namespace vigla {

std::optional<SliceInfo> FetchJobFigures(const std::string& host, std::string_view access_code,
                                         std::string_view subtask_name, std::string_view gcode_file,
                                         const FtpsOptions& options, const FilamentDefaults& defaults) {
  Result<FtpsConn> conn = OpenJobFiles(host, access_code, options);
  if (!conn) return std::nullopt;
  Result<std::optional<JobArchive>> archive = FetchJob3MF(*conn, host, subtask_name, gcode_file);
  // After a failed transfer the session may be out of step: the G-code is
  // read on a new one.
  if (!archive) return DownloadJobGcodeStats(host, access_code, gcode_file, options, defaults);
  if (*archive) {
    const int64_t plate = PlateIndex(gcode_file);
    if (std::optional<SliceInfo> info = ParseSliceInfo(**archive, plate)) {
      AddPlateLayers(*info, **archive, plate, defaults);
      return info;
    }
  }
  return JobGcodeStats(*conn, host, gcode_file, defaults);
}

}  // namespace vigla
