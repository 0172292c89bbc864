#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "account/firebase.h"
#include "base/asio.h"
#include "base/clock.h"
#include "base/event_loop.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/timer.h"
#include "events/lost_session_log.h"
#include "events/publishing.h"
#include "events/write_retry.h"

namespace vigla {

// Writes the monitors' live job snapshots to "users/<uid>/liveJobs/<printer
// id>", one document per printer, replaced whole. Serves as the hub's
// WriteLiveJob.
//
// Writes run on a worker pool (the agent gives them one of their own), at
// most kParallelWrites at a time and one request per turn, so a burst from a
// farm of printers neither adds threads nor crowds out the pool's other work. While a printer's snapshot
// waits for its turn, a newer one of the same printer takes its place, and
// one printer is never written by two workers at once: the document always
// ends with the newest snapshot.
//
// A write that fails for now (no network, a time-out, a 5xx or 429, a
// session that cannot be restored yet) is tried again, with RetryBackoff's
// waits between attempts, until it is written or a newer snapshot of the
// printer replaces it; an outage holds back every printer's writes alike,
// and no pool thread waits meanwhile.
class LiveJobWriter {
 public:
  static constexpr int kParallelWrites = 1;

  // `workers` must outlive the writer. Snapshots given up for a lost
  // session are told to `lost`, shared with the publisher.
  LiveJobWriter(Firebase& fb, std::string device_id, const Clock& clock, WorkerPool& workers,
                std::shared_ptr<LostSessionLog> lost);
  // Drops the snapshots that wait (their `done` is not told: the hub keeps
  // them for the next start), ends a wait before a retry and waits for the
  // writes under way.
  ~LiveJobWriter();
  LiveJobWriter(const LiveJobWriter&) = delete;
  LiveJobWriter& operator=(const LiveJobWriter&) = delete;

  // Returns at once. The snapshot is written with "updatedAt" (when it
  // came) and "source" (the device id) set over whatever the monitor put
  // there, into the account of its own user only: once that user has
  // signed out, or another user signed in, it is given up, told to
  // `lost`. One that came before any user was known (a session
  // still being restored) goes to the user signed in when it is written,
  // and is given up silently when nobody is and no session is stored. A
  // refusal that waiting cannot change gives it up with a log line. The log
  // has one line when writes start failing (with the reason) and one when
  // they go through again (with how many failed), not one per write.
  void Write(LiveJob live, LiveJobDone done) EXCLUDES(mu_);

  // The snapshots not yet written, those being written included.
  size_t Waiting() EXCLUDES(mu_);
  // The reason of the last failed write while writes fail; "" once one
  // goes through.
  std::string LastError() EXCLUDES(mu_);

 private:
  struct Snapshot {
    LiveJob live;
    LiveJobDone done;
  };
  // The wait before a retry, shared with whatever ends it, so that an end
  // that runs after the writer has gone finds it still there.
  struct RetryWait {
    RetryWait(const asio::any_io_executor& workers, const Clock& clock)
        : strand(asio::make_strand(workers)), timer(strand, clock) {}
    const asio::any_io_executor strand;
    Timer timer;  // used on the strand
  };
  // What became of one attempt: written, given up (refused, or its user's
  // session is gone), or to be tried again.
  enum class Attempt { kWritten, kGivenUp, kRetry };

  // One write on a pool thread; it passes the turn on when more wait.
  void WriteNext() EXCLUDES(mu_);
  Attempt WriteOne(Snapshot& snapshot, std::string& failure) EXCLUDES(mu_);
  // The turn after a failure: waits `wait`, then writes on.
  asio::awaitable<void> ResumeAfter(std::shared_ptr<RetryWait> retry, std::chrono::milliseconds wait) EXCLUDES(mu_);

  Firebase& fb_;
  const std::string device_id_;
  WorkerPool& workers_;
  const std::shared_ptr<LostSessionLog> lost_;
  const std::shared_ptr<RetryWait> retry_;

  Mutex mu_;
  std::condition_variable_any idle_;
  std::map<std::string, Snapshot, std::less<>> waiting_ GUARDED_BY(mu_);  // by printer
  std::deque<std::string> order_ GUARDED_BY(mu_);                         // printers of waiting_, oldest first
  std::set<std::string, std::less<>> writing_ GUARDED_BY(mu_);            // printers being written
  int turns_ GUARDED_BY(mu_) = 0;  // pool tasks posted and not yet ended, a wait to retry included
  bool stopping_ GUARDED_BY(mu_) = false;
  RetryBackoff backoff_ GUARDED_BY(mu_);
  int failed_in_spell_ GUARDED_BY(mu_) = 0;  // writes failed since the last success
  std::string last_error_ GUARDED_BY(mu_);
};

}  // namespace vigla
