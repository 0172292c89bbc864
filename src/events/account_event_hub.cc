#include "events/account_event_hub.h"

#include "events/account_publisher.h"
#include "events/live_job_writer.h"

namespace vigla {

std::unique_ptr<EventHub> NewEventHub(Firebase& fb, const std::string& device_id, const std::string& language,
                                      const DataPaths& paths, std::unique_ptr<Store> store, const Clock& clock,
                                      WorkerPool& workers, asio::any_io_executor writes, ProgressMeter& publishing) {
  auto lost = std::make_shared<LostSessionLog>();
  auto publisher = std::make_shared<AccountPublisher>(fb, device_id, language, clock, publishing, lost);
  // Owned by the hub's function, so the writer goes (waiting for its writes
  // under way) with the hub.
  auto live_jobs = std::make_shared<LiveJobWriter>(fb, device_id, clock, workers, lost);
  return std::make_unique<EventHub>(
      std::move(store), clock, [publisher](const Event& event, PublishTurn& turn) { publisher->Publish(event, turn); },
      EventHubOptions{
          .write_live_job = [live_jobs](LiveJob live,
                                        LiveJobDone done) { live_jobs->Write(std::move(live), std::move(done)); },
          .device_id = device_id,
          .user_id = [&fb] { return fb.UID(); },
          .database_path = paths.database,
          .writes = std::move(writes),
          .delivery =
              [publisher, live_jobs] {
                std::string error = publisher->LastError();
                if (error.empty()) error = live_jobs->LastError();
                return DeliveryState{.live_jobs = live_jobs->Waiting(), .last_error = std::move(error)};
              },
      });
}

}  // namespace vigla
