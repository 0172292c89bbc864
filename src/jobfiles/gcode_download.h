#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobfiles/ftps_conn.h"
#include "jobfiles/gcode_stats.h"
#include "jobfiles/slice_info.h"

namespace vigla {

// The paths on the printer where the job's G-code file may lie, in the
// order to try; empty for names that are not plain .gcode files on the
// printer's storage, and for names holding a carriage return or line feed.
std::vector<std::string> GcodeCandidates(std::string_view file_name);

// Streams the job's G-code file through ParseGcode on a logged-in
// connection to the printer at host and turns the totals into filament
// usage. Candidates the printer refuses are skipped; the first one it sends
// decides. None when nothing usable was found; a transfer that failed or was
// cut short is logged as "G-code indirilemedi (<host>): <error>" and gives
// none.
std::optional<SliceInfo> JobGcodeStats(FtpsConn& conn, const std::string& host, std::string_view file_name,
                                       const FilamentDefaults& defaults = {});

// The same over a session of its own; names without candidates make no
// connection, and a failed connection or login gives none.
std::optional<SliceInfo> DownloadJobGcodeStats(const std::string& host, std::string_view access_code,
                                               std::string_view file_name, const FtpsOptions& options = {},
                                               const FilamentDefaults& defaults = {});

}  // namespace vigla
