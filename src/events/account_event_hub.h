#pragma once

#include <memory>
#include <string>

#include "account/firebase.h"
#include "base/clock.h"
#include "base/data_paths.h"
#include "base/event_loop.h"
#include "base/progress_meter.h"
#include "events/event_hub.h"

namespace vigla {

// The agent's event hub, writing to the account: its seen keys, unpublished
// events, recent events and filament per day in the files `paths` names,
// events published by
// an AccountPublisher (titles in `language`, "originDeviceId" `device_id`)
// and live jobs written by a LiveJobWriter on `workers`; the seen, recent
// and filament files are written on `file_writes`. The publishing thread
// starts at once and shows its progress on `publishing`. `fb`, `clock`,
// `workers` and `publishing` must outlive the hub.
std::unique_ptr<EventHub> NewEventHub(Firebase& fb, const std::string& device_id, const std::string& language,
                                      const DataPaths& paths, const Clock& clock, WorkerPool& workers,
                                      asio::any_io_executor file_writes, ProgressMeter& publishing);

}  // namespace vigla
