#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.h"
#include "base/clock.h"
#include "base/event_loop.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/settings.h"
#include "base/status.h"
#include "base/timer.h"
#include "events/write_retry.h"
#include "monitors/monitor.h"
#include "monitors/printer_info.h"
#include "store/run_history.h"

namespace vigla {

class EventHub;
class Firebase;

// Builds the monitor for a printer record: a Creality monitor for the kind
// "creality", a Bambu monitor otherwise. The monitor is not started yet.
using MonitorFactory = std::function<std::shared_ptr<Monitor>(const PrinterInfo& printer)>;

// The agent's centre: keeps one running monitor per watched printer in line
// with the account's printer list (or the development file), carries out
// account sign-in and sign-out for the panel, and builds the status object.
class Supervisor {
 public:
  static constexpr std::chrono::minutes kReloadInterval{10};

  // The loop behind `executor` must run until Stop has returned.
  Supervisor(Settings& settings, Firebase& fb, EventHub& hub, MonitorFactory factory, asio::any_io_executor executor,
             const Clock& clock);
  // Stops first.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Loads the development file, or restores the stored account session and
  // loads the account's printers; then starts the 10-minute reload task.
  // Returns after the first list was applied. A session that comes back
  // later, by whatever path (a retried restore, the publisher asking for a
  // token), loads the account's printers at once.
  void Start() EXCLUDES(mu_);

  // Whether the development file, not the account, gives the printers.
  bool WatchesDevPrinters() const { return dev_; }

  // Account sign-in for the panel; the account's error comes back unchanged,
  // and a settings file that could not record the user is
  // Settings::SaveForPanel's error (the session stays signed in).
  Status SignIn(std::string_view email, std::string_view password) EXCLUDES(mu_);
  // Signs out; the account's printers are no longer watched, the
  // development file's still are. Fails only when the settings file could
  // not record it (Settings::SaveForPanel).
  Status SignOut() EXCLUDES(mu_);
  // Lists the account's printers, filament types and spools and applies
  // them; reads the development file again instead while it gives the
  // printers. A list that fails for lack of network or a failing service
  // is asked for again after a back-off (5 s doubling to 5 minutes), not
  // only at the next 10-minute reload; meanwhile the running monitors stay.
  void ReloadPrinters() EXCLUDES(mu_, list_mu_);
  // The object the panel's status route returns, as compact JSON text with
  // members in byte order of their names. It fails only when a printer's
  // summary holds a number that JSON cannot write.
  Result<std::string> StatusJson() EXCLUDES(mu_);
  // The ended runs of jobs, for the panel's history; reads may block on
  // the disk.
  RunHistory& History();
  // The watched printers' names by their keys (the keys of their runs).
  std::map<std::string, std::string> PrinterNames() EXCLUDES(mu_);

  Settings& GetSettings() { return settings_; }

  // The one thread for account work (sign-in, sign-out, printer reloads),
  // so that a stalled account service holds up nothing else. Work posted
  // here may use the supervisor: Stop joins it.
  WorkerPool& AccountWork() { return account_work_; }

  // For an orderly end: stops every monitor, ends the reload task and waits
  // for it, and runs what waits for the account thread (tell the account
  // client to give up first, or that takes as long as its requests). After
  // this no list is applied any more. Safe to call again.
  void Stop() EXCLUDES(apply_mu_, mu_);

 private:
  // Records the user of the session that came back and loads the
  // account's printers.
  void SessionRestored() EXCLUDES(mu_, list_mu_);
  void Apply(const std::vector<PrinterInfo>& list) EXCLUDES(apply_mu_, mu_);
  // How the last printer list went: a failure that waiting may mend sets
  // the wait before the next try, and wakes the reload task to keep it.
  void ListFailed(bool retry) EXCLUDES(list_mu_);
  void ListLoaded() EXCLUDES(list_mu_);
  // The reload task's next wait: the retry's, or the 10-minute one.
  std::chrono::nanoseconds NextReloadWait() EXCLUDES(list_mu_);
  // Reads the development file and applies its printers.
  void ApplyDevPrinters() EXCLUDES(apply_mu_, mu_);
  asio::awaitable<void> ReloadLoop();

  Settings& settings_;
  Firebase& fb_;
  EventHub& hub_;
  const MonitorFactory factory_;
  const asio::any_io_executor executor_;
  const Clock& clock_;
  // The reload task's: both run only there.
  const LoopStrand reload_strand_;
  Timer reload_timer_;
  bool reload_ended_ = false;
  std::promise<void> reload_done_;
  // Written once in Start, just before the task starts; read by whoever
  // wakes the task.
  std::atomic<bool> reload_started_ = false;
  bool dev_ = false;      // written once in Start, before anything reads it
  std::string dev_path_;  // likewise

  // Serialises apply and Stop, monitor stops and starts included; status
  // requests never wait for it.
  Mutex apply_mu_ ACQUIRED_BEFORE(mu_);
  bool stopped_ GUARDED_BY(apply_mu_) = false;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<Monitor>> monitors_ GUARDED_BY(mu_);
  // The same monitors in the panel's order: by name lower-cased, in byte
  // order. Names change only in apply, so the order is worked out there
  // rather than at every status request.
  std::vector<std::shared_ptr<Monitor>> by_name_ GUARDED_BY(mu_);
  // Taken alone.
  Mutex list_mu_;
  RetryBackoff list_backoff_ GUARDED_BY(list_mu_);
  std::optional<std::chrono::nanoseconds> list_retry_ GUARDED_BY(list_mu_);
  // Set by Stop before it ends the reload task: nothing wakes it after.
  bool wakes_ended_ GUARDED_BY(list_mu_) = false;
  // Last: joined first, while everything its work uses is still there.
  WorkerPool account_work_{1};
};

}  // namespace vigla
