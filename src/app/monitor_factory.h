#pragma once

#include <stop_token>

#include "base/asio.h"
#include "base/clock.h"
#include "base/data_paths.h"
#include "base/event_loop.h"
#include "base/settings.h"
#include "core/supervisor.h"
#include "events/event_hub.h"

namespace vigla {

// The supervisor's factory in the running agent: a Creality monitor for the
// kind "creality", a Bambu monitor for any other, all on the one event loop.
// Bambu job files are fetched on `job_files`, and a fetch under way gives up
// soon after `stop` is requested.
MonitorFactory NewMonitorFactory(EventHub& hub, Settings& settings, const DataPaths& paths, asio::any_io_executor loop,
                                 WorkerPool& job_files, std::stop_token stop, const Clock& clock);

}  // namespace vigla
