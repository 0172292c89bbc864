#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobfiles/archive_sink.h"
#include "jobfiles/ftps_conn.h"

namespace vigla {

// The paths on the printer where a job's 3MF archive may lie, in the order
// to try, from the job's subtask name and G-code file path. Names holding a
// carriage return or line feed are left out.
std::vector<std::string> CandidatePaths(std::string_view subtask_name, std::string_view gcode_file);

// The longest name in a name listing ("NLST") that is a .3mf file beginning
// with prefix and can stand in a command line; the first listed among names
// of equal length. None when no name fits.
std::optional<std::string> LongestListedArchive(std::string_view listing, std::string_view prefix);

// Fetches the job's 3MF archive on a logged-in connection to the printer:
// each candidate path in order, then, for a subtask name cut off with
// "...", the longest matching .3mf name listed in "/cache" or "/". A large
// archive is kept in a temporary file in the options' scratch_dir (see
// ArchiveSink). None when nothing was found; the error of the first
// candidate transfer that failed, logged as "3MF indirilemedi (<host>):
// <error>", after which the connection may be out of step.
Result<std::optional<JobArchive>> FetchJob3MF(FtpsConn& conn, const std::string& host, std::string_view subtask_name,
                                              std::string_view gcode_file);

// A logged-in session on the printer's job files; a failed connection or
// login is logged as "3MF indirilemedi (<host>): <error>".
Result<FtpsConn> OpenJobFiles(const std::string& host, std::string_view access_code, const FtpsOptions& options);

// FetchJob3MF over a session of its own. None when nothing was found or a step
// failed; a failed connection, login or candidate transfer is logged as
// "3MF indirilemedi (<host>): <error>".
std::optional<JobArchive> DownloadJob3MF(const std::string& host, std::string_view access_code,
                                         std::string_view subtask_name, std::string_view gcode_file,
                                         const FtpsOptions& options = {});

}  // namespace vigla
