#include "base/data_paths.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/settings.h"

namespace vigla {

DataPaths::DataPaths(const std::string& dir)
    : dir(dir),
      settings(JoinPath(dir, "settings.json")),
      log(JoinPath(dir, "vigla.log")),
      vault(JoinPath(dir, "vault.json")),
      database(JoinPath(dir, "vigla.db")),
      seen(JoinPath(dir, "seen_events.json")),
      pending(JoinPath(dir, "pending_events.json")),
      recent(JoinPath(dir, "recent_events.json")),
      filament_days(JoinPath(dir, "filament_days.json")),
      job_starts(JoinPath(dir, "bambu_jobs")) {}

DataPaths ResolveDataPaths() {
  DataPaths paths(ProcessDataDir());
  (void)MakeDirs(paths.dir, 0700);
  (void)::chmod(paths.dir.c_str(), 0700);
  return paths;
}

}  // namespace vigla
