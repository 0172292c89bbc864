#pragma once

#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/data_paths.h"
#include "base/status.h"
#include "store/store.h"

namespace vigla {

// Opens the agent's database (Store::Open) and brings into it, once, the
// state files that agents before the database kept in the data directory:
// "pending_events.json", "recent_events.json", "filament_days.json",
// "seen_events.json" and the job starts of the folder "bambu_jobs", all in
// one transaction, after which the files are removed. A file that does not
// parse is kept as "<name>.broken", with a log line, and the rest is
// imported. The pending events are kept for `user_id` (the account signed in
// when they were left) and those without a document id get one made with
// `device_id`. Fails as Store::Open does; a failed import is logged and
// leaves the files for the next start.
Result<std::unique_ptr<Store>> OpenAgentStore(const DataPaths& paths, std::string_view device_id,
                                              std::string_view user_id, WallTime now);

}  // namespace vigla
