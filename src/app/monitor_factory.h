#pragma once

#include "base/asio.h"
#include "base/clock.h"
#include "base/event_loop.h"
#include "base/settings.h"
#include "core/supervisor.h"
#include "events/event_hub.h"

namespace vigla {

// The supervisor's factory in the running agent: a Creality monitor for the
// kind "creality", a Bambu monitor for any other, all on the one event loop.
MonitorFactory NewMonitorFactory(EventHub& hub, Settings& settings, asio::any_io_executor loop,
                                 WorkerPool& workers, const Clock& clock);

}  // namespace vigla
