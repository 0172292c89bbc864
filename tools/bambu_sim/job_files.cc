#include "tools/bambu_sim/job_files.h"

namespace vigla::sim {

std::string ArchivePath(const SimJob& job) {
  if (job.gcode_file.rfind("/data/Metadata/", 0) == 0) return "/cache/" + job.subtask_name + ".3mf";
  const size_t slash = job.gcode_file.rfind('/');
  return "/" + (slash == std::string::npos ? job.gcode_file : job.gcode_file.substr(slash + 1));
}

Status ServeJobArchive(const testing::VsftpdServer& ftp, const SimJob& job, std::string_view archive) {
  return ftp.PutFile(ArchivePath(job), archive);
}

}  // namespace vigla::sim
