#include "base/data_paths.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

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

Status PrepareDataDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (MakeDirs(dir, 0700).ok()) (void)::chmod(dir.c_str(), 0700);
    return Status::Ok();
  }
  const std::string refused = "Veri klasörü kullanılamaz: " + dir + " ";
  const std::string reason =
      " Kasa ve ayarlar başkalarının erişebildiği bir yerde duramaz; VIGLA_DATA_DIR ile bu "
      "kullanıcının kendi klasörünü verin.";
  if (!S_ISDIR(st.st_mode)) return Error(ErrorCode::kInvalidArgument, refused + "bir klasör değil.");
  if (st.st_uid != ::geteuid()) {
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("{}başka bir kullanıcıya ait (kullanıcı {}).{}", refused, st.st_uid, reason));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("{}başkalarınca yazılabilir (izinler {:04o}).{}", refused, st.st_mode & 07777, reason));
  }
  if ((st.st_mode & 07777) != 0700) (void)::chmod(dir.c_str(), 0700);
  return Status::Ok();
}

Result<DataPaths> ResolveDataPaths() {
  DataPaths paths(ProcessDataDir());
  if (Status prepared = PrepareDataDir(paths.dir); !prepared.ok()) return prepared;
  return paths;
}

}  // namespace vigla
