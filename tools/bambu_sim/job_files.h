#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "jobfiles/testing/vsftpd_server.h"
#include "tools/bambu_sim/job_script.h"

namespace vigla::sim {

// Where a printer keeps a job's 3MF archive: a job started from the cloud
// (its G-code under /data/Metadata) as "/cache/<subtask>.3mf", a job sent
// over the LAN under its uploaded name in "/".
std::string ArchivePath(const SimJob& job);

// Lets the printer's FTP server (vsftpd set up like a printer) serve the
// job's archive where the printer would keep it.
Status ServeJobArchive(const testing::VsftpdServer& ftp, const SimJob& job, std::string_view archive);

// Where a printer keeps the plain G-code file of a job printed from one
// ("/<name>.gcode"), and the same for serving it.
std::string GcodePath(const SimJob& job);
Status ServeJobGcode(const testing::VsftpdServer& ftp, const SimJob& job, std::string_view gcode);

}  // namespace vigla::sim
