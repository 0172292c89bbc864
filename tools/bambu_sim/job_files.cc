/*
 * Works out the FTP path at which a printer keeps a job's archive or G-code, and uploads given
 * content to it.
 */
#include "tools/bambu_sim/job_files.h"

#include "base/files.h"

namespace vigla::sim {

std::string ArchivePath(const SimJob& job) {
  // "/data/Metadata/plate_1.gcode" with subtask "Xmas Pud" gives "/cache/Xmas Pud.3mf".
  if (job.gcode_file.rfind("/data/Metadata/", 0) == 0) return "/cache/" + job.subtask_name + ".3mf";
  return "/" + std::string(BaseName(job.gcode_file));
}

std::string GcodePath(const SimJob& job) { return "/" + std::string(BaseName(job.gcode_file)); }

Status ServeJobGcode(const testing::VsftpdServer& ftp, const SimJob& job, std::string_view gcode) {
  return ftp.PutFile(GcodePath(job), gcode);
}

Status ServeJobArchive(const testing::VsftpdServer& ftp, const SimJob& job, std::string_view archive) {
  return ftp.PutFile(ArchivePath(job), archive);
}

}  // namespace vigla::sim
