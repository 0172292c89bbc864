#pragma once

#include <memory>
#include <string>

#include "account/firebase.h"
#include "base/clock.h"
#include "base/data_paths.h"
#include "base/event_loop.h"
#include "base/progress_meter.h"
#include "events/event_hub.h"
#include "store/store.h"

namespace vigla {

// The agent's event hub, writing to the account: its state in `store`
// (OpenAgentStore; none when it could not be opened, and then it is tried
// again at `paths.database`), events published by an AccountPublisher
// (titles in `language`, "originDeviceId" `device_id`) and kept for the
// user signed in to `fb` when each was accepted, and live jobs written by a
// LiveJobWriter on `workers`; the database is written on `writes`. The
// publishing thread starts at once and shows its progress on `publishing`.
// `fb`, `clock`, `workers` and `publishing` must outlive the hub.
std::unique_ptr<EventHub> NewEventHub(Firebase& fb, const std::string& device_id, const std::string& language,
                                      const DataPaths& paths, std::unique_ptr<Store> store, const Clock& clock,
                                      WorkerPool& workers, asio::any_io_executor writes, ProgressMeter& publishing);

}  // namespace vigla
