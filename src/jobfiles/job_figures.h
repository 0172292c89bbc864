#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "jobfiles/ftps_conn.h"
#include "jobfiles/gcode_stats.h"
#include "jobfiles/slice_info.h"

namespace vigla {

// The filament figures of a printer's job from its files, over one FTPS
// session: the job's 3MF archive and its slice information for the plate
// that the G-code file names, or failing that the G-code file streamed
// through the statistics. One TLS handshake and one login serve every
// candidate path of both; only after a failed archive transfer, which may
// leave the control connection out of step, does the G-code get a session
// of its own. A failed connection, login or archive transfer is logged as
// "3MF indirilemedi (<host>): <error>"; none when neither file gave figures.
// The figures carry the table of grams by layer from the G-code file or the
// plate's G-code in the archive; `defaults` weigh a one-filament G-code
// whose file names no density or diameter.
std::optional<SliceInfo> FetchJobFigures(const std::string& host, std::string_view access_code,
                                         std::string_view subtask_name, std::string_view gcode_file,
                                         const FtpsOptions& options = {}, const FilamentDefaults& defaults = {});

}  // namespace vigla
