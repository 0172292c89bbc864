#pragma once

#include <functional>
#include <map>
#include <memory>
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
#include "monitors/monitor.h"
#include "monitors/printer_info.h"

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

  Supervisor(Settings& settings, Firebase& fb, EventHub& hub, MonitorFactory factory,
             asio::any_io_executor executor, WorkerPool& workers, const Clock& clock);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Loads the development file, or restores the stored account session and
  // loads the account's printers; then starts the 10-minute reload task.
  // Returns after the first list was applied.
  void Start() EXCLUDES(mu_);

  // The stored session came back (at start, or later by a retried restore):
  // records the user and loads the account's printers at once. Ignored while
  // the development file is the printer list.
  void SessionRestored() EXCLUDES(mu_);
  // Whether the development file, not the account, gives the printers.
  bool WatchesDevPrinters() const { return dev_; }

  // Account sign-in for the panel; the account's error comes back unchanged.
  ::vigla::Status SignIn(std::string_view email, std::string_view password) EXCLUDES(mu_);
  void SignOut() EXCLUDES(mu_);
  // Lists the account's printers, filament types and spools and applies them.
  void ReloadPrinters() EXCLUDES(mu_);
  // The object the panel's status route returns, as compact JSON text with
  // members in byte order of their names. It fails only when a printer's
  // summary holds a number that JSON cannot write.
  Result<std::string> Status() EXCLUDES(mu_);

  Settings& settings() { return settings_; }

  // Stops the reload task and every monitor, for an orderly end.
  void Stop() EXCLUDES(mu_);

 private:
  void apply(const std::vector<PrinterInfo>& list) EXCLUDES(mu_);
  asio::awaitable<void> reloadLoop();

  Settings& settings_;
  Firebase& fb_;
  EventHub& hub_;
  const MonitorFactory factory_;
  const asio::any_io_executor executor_;
  WorkerPool& workers_;
  const Clock& clock_;
  std::shared_ptr<Timer> reload_timer_;
  bool dev_ = false;  // written once in Start, before anything reads it

  Mutex mu_;
  std::map<std::string, std::shared_ptr<Monitor>> monitors_ GUARDED_BY(mu_);
  // The same monitors in the panel's order: by name lower-cased, in byte
  // order. Names change only in apply, so the order is worked out there
  // rather than at every status request.
  std::vector<std::shared_ptr<Monitor>> by_name_ GUARDED_BY(mu_);
};

}  // namespace vigla
