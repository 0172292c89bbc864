#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/timer.h"
#include "events/event.h"
#include "events/event_queue.h"
#include "events/filament_days.h"
#include "events/publishing.h"
#include "events/seen_keys.h"
#include "events/versioned_file.h"

namespace vigla {

// The one intake of every monitor's events: drops events whose
// de-duplication key was already accepted (also across restarts, for seven
// days), keeps the most recent events for the panel, logs each accepted event
// and queues it for the single publishing thread.
class EventHub {
 public:
  static constexpr size_t kRecentEvents = 50;
  static constexpr size_t kQueueCapacity = 256;
  static constexpr std::chrono::hours kSeenKeyLifetime{24 * 7};
  // How often a running hub forgets the keys older than that.
  static constexpr std::chrono::hours kSeenPruneInterval{1};
  // The files are written on `file_writes` at most once in this time: the
  // first event after a quiet spell reaches the disk at once, the events of
  // a burst share one write at the end of it, so that a farm's busy minute
  // costs the disk (an SD card, often) a write a second, not one per event.
  static constexpr std::chrono::seconds kFileWriteInterval{1};

  // Loads the seen keys from the file at seen_path (DataPaths::seen in the agent),
  // forgets those accepted more than seven days ago, queues the events that
  // an earlier run left in the file at pending_path (DataPaths::pending in the
  // agent), and starts the publishing thread, which hands every queued
  // event to `publish`. Accepted events stay in that file until `publish`
  // is done with them; without a pending_path they are kept in memory only.
  // `write_live_job` receives the snapshots given to UpdateLiveJob. Each
  // accepted event's document_id is made from `device_id` (the agent's
  // device identifier), its key and the time it was accepted. The recent events come
  // from, and go to, the file at recent_path (DataPaths::recent in the agent),
  // when one is given; the filament per day likewise with the file at
  // filament_days_path (DataPaths::filament_days in the agent). The pending
  // events, the seen keys, the recent events and the filament days are
  // written on `file_writes` when one is given (the agent's), so that the
  // disk never holds up the monitor that emits, and events that come while
  // a write waits share the next one (see kFileWriteInterval); without it
  // Emit writes them itself.
  EventHub(std::string seen_path, const Clock& clock, PublishEvent publish, WriteLiveJob write_live_job = nullptr,
           std::string pending_path = {}, std::string device_id = {}, std::string recent_path = {},
           std::string filament_days_path = {}, asio::any_io_executor file_writes = {});
  // Stops the publishing thread and writes what the files still lack.
  // Stop it before `file_writes` is joined: a write waiting for its turn
  // there ends only then.
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Takes one event. Never fails and never waits for the publishing side, so
  // monitors may call it from any thread while holding their own lock. An
  // event whose key was seen before is dropped without a trace; an accepted
  // event that finds the queue full stays in the recent list and the log but
  // is not published. A queued event reaches the pending file, and then its
  // key the seen file, when the files are written (see the constructor).
  void Emit(Event event) EXCLUDES(mu_);

  // Passes a monitor's fresh live job snapshot on, keyed by the printer's
  // account identifier; returns at once. The monitor must not change `job`
  // afterwards (it builds a new object for every call).
  void UpdateLiveJob(const std::string& printer_id, JsonObject job);

  // The accepted events, newest first, at most kRecentEvents, those of
  // earlier runs included.
  std::vector<Event> Recent() const EXCLUDES(mu_);

  // The grams of the accepted events' jobs (EventGrams) per local day of
  // their acceptance, the FilamentDays::kDays most recent days that had
  // any, oldest first, those of earlier runs included.
  std::vector<FilamentDay> FilamentByDay() const EXCLUDES(mu_);

  // Ends the publishing thread: a wait between attempts ends at once, a
  // write under way is finished. Events still queued, and the one being
  // published if the publisher kept it, stay in the pending file for the
  // next start. Returns at once when the thread has already ended. Must not
  // be called from `publish`. Then writes what the files still lack, here:
  // a write still waiting on `file_writes` is cancelled or finds nothing
  // left to do, and none runs after the hub has gone.
  void Stop();

 private:
  // What a write waiting on `file_writes` finds: the hub while it takes
  // writes there, nothing once it has stopped. Shared with the waiting
  // writes, so that one that runs after the hub has gone sees that. Its
  // lock comes before the files' locks.
  struct FileWrites {
    FileWrites(const asio::any_io_executor& file_writes, const Clock& clock);

    Mutex mu;
    EventHub* hub GUARDED_BY(mu);
    std::atomic<bool> scheduled = false;
    std::atomic<bool> stopped = false;  // later events are written by Emit
    // The writes' turns and their timer run here, one after another; none
    // without `file_writes`.
    const asio::any_io_executor strand;
    const Clock& clock;
    std::optional<Timer> timer;            // used on the strand
    std::optional<SteadyTime> last_write;  // used on the strand
  };

  // Writes the files, or has them written on `file_writes`, where
  // writes that come while one waits are left to it.
  void WriteFiles();
  void WriteFilesNow() EXCLUDES(mu_);
  // One turn on `file_writes`: waits until a write is due, then writes.
  static asio::awaitable<void> WriteWhenDue(std::shared_ptr<FileWrites> writes);

  // Brings a file up to the state under mu_ whose changes `version` counts,
  // as `encode` gives it (both called with mu_ held); see VersionedFile.
  template <typename Version, typename Encode>
  void Persist(VersionedFile& file, Version version, Encode encode) EXCLUDES(mu_);

  const Clock& clock_;
  const std::string device_id_;
  // The seen keys, the recent events and the filament days, each written
  // after the change it holds (a file's lock comes before mu_).
  VersionedFile seen_file_;
  VersionedFile recent_file_;
  VersionedFile filament_file_;
  mutable Mutex mu_;
  std::deque<Event> recent_ GUARDED_BY(mu_);
  uint64_t recent_version_ GUARDED_BY(mu_) = 0;  // counts the events added
  FilamentDays filament_days_ GUARDED_BY(mu_);
  uint64_t filament_version_ GUARDED_BY(mu_) = 0;  // counts the grams added
  SeenKeySet seen_ GUARDED_BY(mu_);
  uint64_t seen_version_ GUARDED_BY(mu_) = 0;  // counts the keys added
  WallTime last_prune_ GUARDED_BY(mu_){};
  // Acceptance times are kept strictly increasing, so that two events
  // accepted within one tick of a coarse clock still get distinct document
  // ids.
  WallTime last_accepted_ GUARDED_BY(mu_){};
  EventQueue queue_;
  const WriteLiveJob write_live_job_;
  const asio::any_io_executor file_writes_;
  const std::shared_ptr<FileWrites> waiting_writes_;
  // Last, so that it starts after and stops before everything it uses.
  std::jthread publisher_;
};

}  // namespace vigla
