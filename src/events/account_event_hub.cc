#include "events/account_event_hub.h"

#include "events/account_publisher.h"
#include "events/filament_days.h"
#include "events/live_job_writer.h"
#include "events/pending_events.h"
#include "events/recent_events.h"
#include "events/seen_keys.h"

namespace vigla {

std::unique_ptr<EventHub> NewEventHub(Firebase& fb, const std::string& device_id, const std::string& language,
                                      const DataPaths& paths, const Clock& clock, WorkerPool& workers,
                                      asio::any_io_executor file_writes, ProgressMeter& publishing) {
  auto publisher = std::make_shared<const AccountPublisher>(fb, device_id, language, clock, publishing);
  // Owned by the hub's function, so the writer goes (waiting for its writes
  // under way) with the hub.
  auto live_jobs = std::make_shared<LiveJobWriter>(fb, device_id, clock, workers);
  return std::make_unique<EventHub>(
      paths.seen, clock, [publisher](const Event& event, PublishTurn& turn) { publisher->Publish(event, turn); },
      [live_jobs](const std::string& printer_id, JsonObject job) { live_jobs->Write(printer_id, std::move(job)); },
      paths.pending, device_id, paths.recent, paths.filament_days, std::move(file_writes));
}

}  // namespace vigla
