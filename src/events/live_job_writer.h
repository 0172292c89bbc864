#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "account/firebase.h"
#include "base/clock.h"
#include "base/event_loop.h"
#include "base/json.h"
#include "base/mutex.h"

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
class LiveJobWriter {
 public:
  static constexpr int kParallelWrites = 1;

  // `workers` must outlive the writer.
  LiveJobWriter(Firebase& fb, std::string device_id, const Clock& clock, WorkerPool& workers);
  // Drops the snapshots that wait and waits for the writes under way.
  ~LiveJobWriter();
  LiveJobWriter(const LiveJobWriter&) = delete;
  LiveJobWriter& operator=(const LiveJobWriter&) = delete;

  // Returns at once. Without a signed-in account the snapshot is ignored;
  // otherwise "updatedAt" (now) and "source" (the device id) are set over
  // whatever the monitor put there, and the snapshot waits for its write.
  // A failed write is not retried; the log has one line when writes start
  // failing (with the reason) and one when they go through again (with how
  // many failed), not one per write.
  void Write(const std::string& printer_id, JsonObject job) EXCLUDES(mu_);

  // The snapshots not yet written, those being written included.
  size_t Waiting() EXCLUDES(mu_);
  // The reason of the last failed write while writes fail; "" once one
  // goes through.
  std::string LastError() EXCLUDES(mu_);

 private:
  // One write on a pool thread; it passes the turn on when more wait.
  void WriteNext() EXCLUDES(mu_);

  Firebase& fb_;
  const std::string device_id_;
  const Clock& clock_;
  WorkerPool& workers_;

  Mutex mu_;
  std::condition_variable_any idle_;
  std::map<std::string, JsonObject, std::less<>> waiting_ GUARDED_BY(mu_);  // by printer
  std::deque<std::string> order_ GUARDED_BY(mu_);                           // printers of waiting_, oldest first
  std::set<std::string, std::less<>> writing_ GUARDED_BY(mu_);              // printers being written
  int turns_ GUARDED_BY(mu_) = 0;                                           // pool tasks posted and not yet ended
  int failed_in_spell_ GUARDED_BY(mu_) = 0;                                 // writes failed since the last success
  std::string last_error_ GUARDED_BY(mu_);
};

}  // namespace vigla
