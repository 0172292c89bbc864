#pragma once

#include <mutex>

// Lock order, the only one allowed anywhere in the agent:
//   supervisor -> monitor -> event hub or account client -> log writer.
// Nothing calls back up this order, and no component calls another
// component's callbacks while holding its own lock unless this order allows
// it. The account client never holds its lock during a network request.
// Inside the account client: renewal lock -> session lock -> state lock;
// the vault's lock and the HTTP client's handle lock come after those and
// take no other lock. The lock of a printer's kept TLS sessions
// (TlsClientConfig) is taken alone. The supervisor's apply lock comes
// before its own lock: it is held while monitors stop and start, which
// status requests never wait for. Inside the event hub: its writer's lock
// -> its own lock -> the publishing queue's lock; the database's write lock
// -> its read lock come after the writer's lock and take no other. The
// run history's lock (its own read-only connection) is taken alone. The
// live-job writer's lock and the publisher's last-error lock take no other
// (a monitor hands its live jobs over with its own lock held, so that they
// reach the writer in the order they were made); the end of a live job's
// write, told without the writer's lock, takes the hub's waiting writes'
// lock, then the hub's own.
//
// Ownership and tear-down, the only order allowed in the agent (app/agent.cc
// builds it):
//   event loop -> vault -> account client -> status builder (the main
//   thread) -> password checks and the hub's database writes' pool ->
//   live-job writes' pool -> event hub (which owns the database, opened
//   first of all) -> job files' pool -> supervisor (monitors, its account
//   thread) -> session restorer -> panel (on the loop).
// Each part is built after what it uses and goes before it. Work posted to a
// pool or the loop either finishes before what it uses goes, or is told to
// give up and then awaited: the stop first cancels the account client's
// requests and the job-file fetches and ends the status builds, then the
// session restorer and the supervisor (monitors, the reload task, the
// account thread: each awaited), joins the job files' pool, stops the hub
// (its publisher, then what the database still lacks, which also cancels a
// retry waiting on the writes' pool), joins the remaining pools and ends the
// loop last; the database closes with the hub, and its live-job writer goes
// with it (cancelling a retry that waits on the live-job writes' pool, and
// awaiting the writes under way).
// Coroutines that own timers or sockets are cancelled and awaited before
// their owner goes (see Supervisor::Stop); a component whose background
// tasks outlive a call holds them through a shared_ptr of its own (the
// monitors).

#if defined(__clang__)
#define VIGLA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VIGLA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VIGLA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VIGLA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VIGLA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VIGLA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VIGLA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) VIGLA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VIGLA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VIGLA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) VIGLA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VIGLA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vigla {

// std::mutex with the annotations clang needs for -Wthread-safety.
class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // For std::condition_variable_any and friends.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace vigla
