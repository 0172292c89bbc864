#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
#include "store/run_history.h"
#include "store/store.h"

namespace vigla {

// What the publishing side tells of its own work: the live jobs that wait
// for their write, and the reason of the last failed write while writes
// fail ("" once they go through again).
struct DeliveryState {
  size_t live_jobs = 0;
  std::string last_error;
};

// What waits for the account, for the panel.
struct OutboxStatus {
  size_t events = 0;  // accepted and not yet written
  size_t live_jobs = 0;
  int64_t oldest_seconds = 0;  // how long the oldest of those events has waited; 0 when none
  uint64_t dropped = 0;        // Dropped()
  std::string last_error;      // DeliveryState's, masked as the log masks its lines
};

// What a hub needs beside its database, its clock and its publisher.
struct EventHubOptions {
  // Receives the snapshots given to UpdateLiveJob.
  WriteLiveJob write_live_job;
  // Each accepted event's document_id is made from it (the agent's device
  // identifier), its key and the time it was accepted.
  std::string device_id;
  // The account user signed in now, kept with each accepted event; none
  // when not given.
  std::function<std::string()> user_id;
  // Where the database is (DataPaths::database in the agent): a hub that
  // was built without one, because it could not be opened, opens it there
  // once it can.
  std::string database_path;
  // The one writer's executor (the agent's files pool): the database is
  // written there, so that the disk never holds up the monitor that emits,
  // and what arrives while a commit runs shares the next one. Without it
  // Emit writes itself.
  asio::any_io_executor writes;
  // The publishing side's state, for Outbox; none when not given.
  std::function<DeliveryState()> delivery;
};

// The one intake of every monitor's events: drops events whose
// de-duplication key was already accepted (also across restarts, for seven
// days), keeps the most recent events for the panel, logs each accepted event
// and queues it for the single publishing thread.
//
// An event is accepted when its seen key and its outbox row are committed
// together, in one transaction with whatever else arrived with it: a crash
// can never accept it twice under two document ids, nor lose one accepted.
// It is logged, listed and published only then. Seen keys live in the
// database, looked up by its index. When the database cannot be written (a
// full disk, a folder that is read-only) the hub keeps what it accepts in
// memory, logs that once, and writes it all once it can again.
class EventHub {
 public:
  static constexpr size_t kRecentEvents = 50;
  // The most events that wait to be published; past it, and past
  // kPendingLifetime, the oldest are dropped.
  static constexpr size_t kMostPending = 100000;
  static constexpr std::chrono::hours kSeenKeyLifetime{24 * 7};
  // How often a running hub forgets the keys older than that, and the runs
  // older than Store::kRunLifetime.
  static constexpr std::chrono::hours kSeenPruneInterval{1};
  static constexpr std::chrono::hours kRunPruneInterval{24};
  // A warning code that has not shown for this long is told again like one
  // never told (a monitor waits far less), so its record goes at the next
  // prune of the runs.
  static constexpr std::chrono::hours kClearedWarningLifetime{24};
  // After a failed write, how long until the next try when nothing new
  // comes.
  static constexpr std::chrono::seconds kRetryInterval{30};
  // How long the outbox may keep the rows of published events before they
  // are taken out, when no other write takes them along. A row that a
  // crash left is published again after the start, to the same document,
  // so it need not cost a commit of its own.
  static constexpr std::chrono::seconds kLazyWriteDelay{10};
  // How long a run's start or end, or a printer's newest live job, may wait
  // for a commit that takes it along. Every commit is flushed, and a farm
  // starts and ends runs by the hundred (each printer's job when the agent
  // first hears it) and makes live jobs by the thousand: alone, each would
  // cost a flush of its own. A crash within that second loses the change: the
  // monitor then sees the run again as it would a run that began or ended
  // while the agent was down, and a lost live job is replaced by the next;
  // the events that tell of it are not held back.
  static constexpr std::chrono::seconds kRunWriteDelay{1};

  // Loads the recent events and the filament days from `store`, queues the
  // events an earlier run left in its outbox, and starts the publishing
  // thread, which hands every queued event to `publish`. An accepted event
  // stays in the outbox until `publish` is done with it. Without a store
  // (it could not be opened) the hub starts empty and in memory, and opens
  // the database at `options.database_path` once it can; with neither it
  // keeps everything in memory (tests, tools).
  EventHub(std::unique_ptr<Store> store, const Clock& clock, PublishEvent publish, EventHubOptions options = {});
  // Stops the publishing thread and writes what the database still lacks.
  // Stop it before `writes` is joined: a write waiting for its turn there
  // ends only then.
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Takes one event. Never fails and never waits for the publishing side or
  // the disk (with `writes`), so monitors may call it from any thread while
  // holding their own lock. An event whose key was seen before is dropped
  // without a trace.
  void Emit(Event event) EXCLUDES(write_mu_, mu_);
  // Takes the events of one report with the ledger's records of the
  // warnings that they tell or that changed, and the end of the run they
  // tell: all of it is committed in one transaction, so that a crash neither
  // tells a warning without keeping it as told nor keeps it as told without
  // telling it, and an end is kept with the event that tells it. A record
  // replaces the one of its printer and code. Nothing to take costs nothing.
  void Emit(std::vector<Event> events, std::vector<WarningRecord> warnings, std::optional<RunStart> run_end = {})
      EXCLUDES(write_mu_, mu_);

  // Passes a monitor's fresh live job snapshot on, keyed by the printer's
  // account identifier, for the user signed in now; returns at once. The
  // monitor must not change `job` afterwards (it builds a new object for
  // every call). With `user_id` given, the newest snapshot of each printer
  // is kept in the database until `write_live_job` is done with it, and
  // handed to it again after a restart.
  void UpdateLiveJob(const std::string& printer_id, JsonObject job) EXCLUDES(write_mu_, mu_);

  // A run of a job began; written with the next commit, at the latest
  // kRunWriteDelay later, ending the printer's run before it. Returns at
  // once, like Emit.
  void StartRun(RunStart start) EXCLUDES(write_mu_, mu_);
  // A run ended as `run.outcome` says; written like a start, after the
  // events emitted before, so that a crash never keeps the end without the
  // event that tells it. Returns at once, like Emit.
  void EndRun(RunStart run) EXCLUDES(write_mu_, mu_);
  // The printer's newest run as the ledger holds it, the changes just given
  // to StartRun and EndRun included.
  std::optional<RunStart> LastRun(std::string_view printer_key) EXCLUDES(write_mu_, mu_);
  // What a run is charged from, kept with it: written with a commit within
  // kLazyWriteDelay, after the starts and ends given before, so that it
  // costs no commit of its own (an agent killed meanwhile charges the run
  // by where it was a few seconds earlier). Members left empty keep what
  // was given before. Returns at once, like Emit.
  void KeepCharge(RunCharge charge) EXCLUDES(write_mu_, mu_);
  // The run's charge as kept, the changes just given to KeepCharge
  // included; none when nothing was kept.
  std::optional<RunCharge> KeptCharge(std::string_view printer_key, std::string_view identity) EXCLUDES(write_mu_, mu_);
  // The printer's warning records as the ledger holds them, those just
  // given to Emit included.
  std::vector<WarningRecord> Warnings(std::string_view printer_key) EXCLUDES(write_mu_, mu_);

  // The accepted events, newest first, at most kRecentEvents, those of
  // earlier runs included. Never waits for a write.
  std::vector<Event> Recent() const EXCLUDES(mu_);

  // The grams of the accepted events' jobs (EventGrams) per local day of
  // their acceptance, the FilamentDays::kDays most recent days that had
  // any, oldest first, those of earlier runs included.
  std::vector<FilamentDay> FilamentByDay() const EXCLUDES(mu_);

  // How many accepted events were dropped unpublished, for waiting longer
  // than kPendingLifetime or beyond kMostPending, since the start.
  uint64_t Dropped() const { return dropped_; }

  // What waits for the account now. Never waits for a write.
  OutboxStatus Outbox();

  // The ended runs in the database, for the panel's history; reads never
  // wait for the hub's writes. Empty for a hub without a database path.
  RunHistory& History() { return history_; }

  // Ends the publishing thread: a wait between attempts ends at once, a
  // write under way is finished. Events still queued, and the one being
  // published if the publisher kept it, stay in the outbox for the next
  // start. Returns at once when the thread has already ended. Must not be
  // called from `publish`. Then writes what the database still lacks,
  // here: a write still waiting on `writes` finds nothing left to do, and
  // none runs after the hub has gone.
  void Stop() EXCLUDES(write_mu_, mu_);

 private:
  // An event as Emit took it, with the time of intake.
  struct Intake {
    Event event;
    WallTime taken{};
  };
  // An accepted event and the time its key was first accepted.
  struct Accepted {
    Event event;
    WallTime taken{};
  };
  // The live jobs to keep and to forget, in the transaction of a turn.
  struct LiveJobChanges {
    std::map<std::string, LiveJob, std::less<>> kept;   // by printer
    std::vector<std::pair<std::string, int64_t>> done;  // printer, version
  };

  // What a write waiting on `writes` finds: the hub while it takes writes
  // there, nothing once it has stopped. Shared with the waiting writes, so
  // that one that runs after the hub has gone sees that. Its lock comes
  // before the hub's.
  struct WaitingWrites {
    WaitingWrites(const asio::any_io_executor& writes, const Clock& clock);

    Mutex mu;
    EventHub* hub GUARDED_BY(mu) = nullptr;
    std::atomic<bool> scheduled = false;
    std::atomic<bool> retry_scheduled = false;
    std::atomic<bool> lazy_scheduled = false;
    std::atomic<bool> runs_scheduled = false;
    std::atomic<bool> stopped = false;  // later events are written by Emit
    // The turns and the timers run here, one after another.
    const asio::any_io_executor strand;
    std::optional<Timer> timer;       // the retry's; used on the strand
    std::optional<Timer> lazy_timer;  // WriteLater's; used on the strand
    std::optional<Timer> run_timer;   // WriteWithNextCommit's; used on the strand
  };

  // The event as the writer takes it in at `now`.
  Intake IntakeOf(Event event, WallTime now) const;
  // Has the waiting work written, on `writes` or here.
  void WriteSoon();
  // After a failed write: one more turn once kRetryInterval is over.
  void RetryLater();
  // A turn within kLazyWriteDelay, unless one comes sooner.
  void WriteLater();
  // A turn within kRunWriteDelay, unless one comes sooner.
  void WriteWithNextCommit();
  // Waits on `timer`, then has the hub take a turn unless it stopped.
  static asio::awaitable<void> TurnAfter(std::shared_ptr<WaitingWrites> writes, Timer& timer,
                                         std::atomic<bool>& scheduled, std::chrono::seconds wait);
  // One turn of the writer, and then the removal of what it dropped.
  void WriteNow() EXCLUDES(write_mu_, mu_);
  // Everything that waits, in one transaction; returns the oldest events
  // that the new ones pushed past kMostPending.
  std::vector<Event> TakeTurn() EXCLUDES(write_mu_, mu_);
  // Counts dropped events; the first drop of a spell logs `reason`.
  void CountDropped(size_t count, const char* reason);
  // The database's part of a turn; false when it could not be written, and
  // then `accepted` holds the intake's events that are new all the same.
  bool CommitLocked(std::vector<Intake>& intake, const std::vector<std::string>& published,
                    const std::vector<RunStart>& runs, const std::vector<WarningRecord>& warnings,
                    const std::vector<RunCharge>& charges, const LiveJobChanges& live, std::vector<Accepted>& accepted)
      REQUIRES(write_mu_);
  // Whether the key was accepted before, as far as memory and a database
  // that may not be writable tell.
  bool SeenLocked(const std::string& key, const std::set<std::string, std::less<>>& this_turn) REQUIRES(write_mu_);
  // Gives an accepted event its document id.
  void AcceptLocked(Event& event, WallTime taken) REQUIRES(write_mu_);
  // Also returns the live jobs that an earlier run left unwritten.
  std::vector<LiveJob> LoadLocked() REQUIRES(write_mu_);
  // Called by the publishing thread once it is done with an event.
  void Published(const Event& event, bool too_old) EXCLUDES(mu_);
  // What write_live_job_ tells when it is done with a snapshot; safe after
  // the hub has gone.
  LiveJobDone LiveJobDoneHere() const;
  static Status WriteLiveJobs(StoreWriter& w, const LiveJobChanges& changes);

  const Clock& clock_;
  const std::string device_id_;
  const std::function<std::string()> user_id_;
  const std::string database_path_;
  const WriteLiveJob write_live_job_;
  const asio::any_io_executor writes_;
  const std::function<DeliveryState()> delivery_;

  // The writer's side: one turn at a time.
  Mutex write_mu_ ACQUIRED_BEFORE(mu_);
  std::unique_ptr<Store> store_ GUARDED_BY(write_mu_);
  std::optional<SteadyTime> last_open_attempt_ GUARDED_BY(write_mu_);
  // Accepted events the database does not hold yet (it could not be
  // written), oldest first, and their keys.
  std::vector<Accepted> unsaved_ GUARDED_BY(write_mu_);
  std::set<std::string, std::less<>> unsaved_keys_ GUARDED_BY(write_mu_);
  bool failing_ GUARDED_BY(write_mu_) = false;          // logged once per spell
  FilamentDays stored_filament_ GUARDED_BY(write_mu_);  // as the database holds them
  WallTime last_seen_prune_ GUARDED_BY(write_mu_){};
  WallTime last_run_prune_ GUARDED_BY(write_mu_){};
  // Acceptance times are kept strictly increasing, so that two events
  // accepted within one tick of a coarse clock still get distinct document
  // ids.
  WallTime last_accepted_ GUARDED_BY(write_mu_){};

  // What the panel reads and what waits for the writer.
  mutable Mutex mu_;
  std::deque<Event> recent_ GUARDED_BY(mu_);
  FilamentDays filament_days_ GUARDED_BY(mu_);
  std::vector<Intake> intake_ GUARDED_BY(mu_);
  std::vector<std::string> published_ GUARDED_BY(mu_);  // document ids done with
  std::vector<RunStart> runs_ GUARDED_BY(mu_);          // starts and ends not yet written, oldest first
  std::vector<RunCharge> charges_ GUARDED_BY(mu_);      // not yet written, one per run
  // Warning records not yet written, the newest of each printer and code.
  std::map<std::pair<std::string, std::string>, WarningRecord> warnings_ GUARDED_BY(mu_);
  LiveJobChanges live_jobs_ GUARDED_BY(mu_);  // not yet in the database
  int64_t last_live_job_version_ GUARDED_BY(mu_) = 0;

  RunHistory history_;
  EventQueue queue_;
  std::atomic<uint64_t> dropped_ = 0;
  std::atomic<bool> dropping_ = false;  // a spell of drops was logged
  const std::shared_ptr<WaitingWrites> waiting_writes_;
  // Last, so that it starts after and stops before everything it uses.
  std::jthread publisher_;
};

}  // namespace vigla
