#include "core/supervisor.h"

#include <algorithm>
#include <cstdlib>

#include "account/document_path.h"
#include "account/firebase.h"
#include "base/files.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/version.h"
#include "events/event_hub.h"
#include "monitors/printer_list.h"

namespace vigla {
namespace {

// The development printer file: one JSON array of printer documents. A file
// that cannot be read or decoded gives no printers.
std::vector<JsonObject> ReadDevPrinters(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return {};
  Result<JsonValue> value = ParseJson(*text);
  if (!value || !value->IsArray()) return {};
  std::vector<JsonObject> printers;
  for (const JsonValue& item : value->AsArray()) {
    if (!item.IsObject()) return {};
    printers.push_back(item.AsObject());
  }
  return printers;
}

std::string DevPrintersPath() {
  const char* path = std::getenv("VIGLA_DEV_PRINTERS_JSON");
  return path == nullptr ? std::string() : std::string(path);
}

}  // namespace

Supervisor::Supervisor(Settings& settings, Firebase& fb, EventHub& hub, MonitorFactory factory,
                       asio::any_io_executor executor, const Clock& clock)
    : settings_(settings),
      fb_(fb),
      hub_(hub),
      factory_(std::move(factory)),
      executor_(std::move(executor)),
      clock_(clock),
      reload_strand_(MakeLoopStrand(executor_)),
      reload_timer_(reload_strand_, clock_) {}

Supervisor::~Supervisor() { Stop(); }

void Supervisor::Start() {
  if (dev_path_ = DevPrintersPath(); !dev_path_.empty()) {
    dev_ = true;
    ApplyDevPrinters();
  } else {
    const bool restored = fb_.Restore();
    // From now on a session that comes back loads the printers on the
    // account thread; one that came back since the restore failed loads
    // them here.
    fb_.OnSessionBack([this] { account_work_.Post([this] { SessionRestored(); }); });
    if (restored || fb_.SignedIn()) SessionRestored();
  }
  reload_started_ = true;
  asio::co_spawn(reload_strand_, ReloadLoop(), [this](std::exception_ptr error) {
    if (error) Logf("Yazıcı listesi yenileme beklenmedik biçimde durdu");
    reload_done_.set_value();
  });
}

void Supervisor::SessionRestored() {
  if (dev_) return;
  const std::string uid = fb_.UID();
  settings_.Update([&](SettingsValues& v) { v.uid = uid; });
  ReloadPrinters();
}

asio::awaitable<void> Supervisor::ReloadLoop() {
  while (!reload_ended_) {
    const bool due = co_await reload_timer_.Wait(NextReloadWait());
    if (reload_ended_) break;
    // Woken early: a list failed elsewhere, and its retry comes sooner.
    if (!due) continue;
    if (fb_.SignedIn()) {
      co_await RunBlocking(account_work_, [this] {
        ReloadPrinters();
        return true;
      });
    }
  }
}

Status Supervisor::SignIn(std::string_view email, std::string_view password) {
  Status status = fb_.SignIn(email, password);
  if (!status.ok()) return status;
  const std::string uid = fb_.UID();
  settings_.Update([&](SettingsValues& v) {
    v.email = std::string(email);
    v.uid = uid;
  });
  Status saved = settings_.SaveForPanel();
  ReloadPrinters();
  return saved;
}

Status Supervisor::SignOut() {
  fb_.SignOut();
  // The development file's printers do not belong to the account.
  if (dev_) {
    ApplyDevPrinters();
  } else {
    Apply({});
  }
  settings_.Update([](SettingsValues& v) { v.uid.clear(); });
  return settings_.SaveForPanel();
}

void Supervisor::ApplyDevPrinters() { Apply(BuildPrinterList(ReadDevPrinters(dev_path_), {}, {})); }

void Supervisor::ReloadPrinters() {
  if (dev_) {
    ApplyDevPrinters();
    return;
  }
  const std::string uid = fb_.UID();
  if (uid.empty()) return;
  Result<std::vector<JsonObject>> printers = fb_.ListDocuments(DocumentPath{"users", uid, "printers"});
  if (!printers) {
    Logf("Yazıcı listesi alınamadı: %s", printers.error().message());
    ListFailed(OutcomeOfFailure(printers.error()) == WriteOutcome::kRetry);
    return;
  }
  ListLoaded();
  Result<std::vector<JsonObject>> types = fb_.ListDocuments(DocumentPath{"users", uid, "filamentTypes"});
  Result<std::vector<JsonObject>> spools = fb_.ListDocuments(DocumentPath{"users", uid, "spools"});
  Apply(BuildPrinterList(*printers, types ? *types : std::vector<JsonObject>{},
                         spools ? *spools : std::vector<JsonObject>{}));
}

void Supervisor::ListFailed(bool retry) {
  MutexLock lock(list_mu_);
  if (!retry) {
    list_retry_.reset();
    return;
  }
  list_retry_ = list_backoff_.NextWait();
  // The reload task may be in its 10-minute wait: it starts the shorter one.
  // Before it starts, it finds the retry's wait by itself. Posted under the
  // lock, so that Stop's end of the task comes after it on the strand.
  if (reload_started_ && !wakes_ended_) {
    asio::post(reload_strand_, [this] {
      if (!reload_ended_) reload_timer_.Cancel();
    });
  }
}

void Supervisor::ListLoaded() {
  MutexLock lock(list_mu_);
  list_backoff_.Reset();
  list_retry_.reset();
}

std::chrono::nanoseconds Supervisor::NextReloadWait() {
  MutexLock lock(list_mu_);
  return list_retry_.value_or(kReloadInterval);
}

void Supervisor::Apply(const std::vector<PrinterInfo>& list) {
  // One apply at a time, so that two reloads never start two monitors for
  // one printer; the status waits for none of it, only for mu_.
  MutexLock applying(apply_mu_);
  if (stopped_) return;
  std::map<std::string, const PrinterInfo*> index;
  for (const PrinterInfo& printer : list) index[printer.Key()] = &printer;

  std::vector<std::shared_ptr<Monitor>> gone;
  std::map<std::string, std::shared_ptr<Monitor>> kept;
  {
    MutexLock lock(mu_);
    for (auto& [key, monitor] : monitors_) {
      auto found = index.find(key);
      const PrinterInfo current = monitor->Printer();
      if (found == index.end() || found->second->ip != current.ip ||
          found->second->access_code != current.access_code) {
        gone.push_back(monitor);
      } else {
        kept.emplace(key, monitor);
      }
    }
    monitors_ = kept;
    std::erase_if(by_name_, [&gone](const std::shared_ptr<Monitor>& m) {
      return std::find(gone.begin(), gone.end(), m) != gone.end();
    });
  }
  // A Bambu monitor's stop waits a moment for its connection to close:
  // outside mu_, and before a replacement connects to the same printer.
  for (const std::shared_ptr<Monitor>& monitor : gone) monitor->Stop();

  std::map<std::string, std::shared_ptr<Monitor>> running = std::move(kept);
  for (const auto& [key, printer] : index) {
    if (auto found = running.find(key); found != running.end()) {
      found->second->SetPrinter(*printer);
      continue;
    }
    std::shared_ptr<Monitor> monitor = factory_(*printer);
    monitor->Start();
    running.emplace(key, std::move(monitor));
  }
  std::vector<std::pair<std::string, std::shared_ptr<Monitor>>> named;
  for (const auto& [key, monitor] : running) named.emplace_back(Utf8ToLower(monitor->Printer().name), monitor);
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  MutexLock lock(mu_);
  monitors_ = std::move(running);
  by_name_.clear();
  for (auto& [name, monitor] : named) by_name_.push_back(std::move(monitor));

  std::string names;
  for (const PrinterInfo& printer : list) {
    if (!names.empty()) names += ", ";
    names += printer.name;
  }
  Logf("İzlenen yazıcı: %d (%s)", static_cast<int>(monitors_.size()), names);
}

RunHistory& Supervisor::History() { return hub_.History(); }

std::map<std::string, std::string> Supervisor::PrinterNames() {
  MutexLock lock(mu_);
  std::map<std::string, std::string> names;
  for (const auto& [key, monitor] : monitors_) names.emplace(key, monitor->Printer().name);
  return names;
}

Result<std::string> Supervisor::StatusJson() {
  const std::string language = settings_.Get().language;
  JsonArray events;
  for (const Event& event : hub_.Recent()) {
    events.emplace_back(JsonObject{
        {"type", JsonValue(event.type)},
        {"printerName", JsonValue(event.printer_name)},
        {"title", JsonValue(event.Title(language))},
        {"body", JsonValue(event.body)},
        {"created", JsonValue(static_cast<int64_t>(
                        std::chrono::duration_cast<std::chrono::seconds>(event.created.time_since_epoch()).count()))},
    });
  }
  Result<std::string> events_text = ToJson(JsonValue(std::move(events)));
  if (!events_text) return events_text.error();
  // The chart's days end with the agent's today, whatever the browser's
  // clock says, so that a day means the same on every device.
  JsonArray filament_days;
  for (const FilamentDay& day : LastDays(hub_.FilamentByDay(), LocalDay(clock_.WallNow()), FilamentDays::kDays)) {
    filament_days.emplace_back(JsonObject{{"day", day.day}, {"grams", day.grams}});
  }
  Result<std::string> filament_days_text = ToJson(JsonValue(std::move(filament_days)));
  if (!filament_days_text) return filament_days_text.error();
  std::string email = fb_.Email();
  if (email.empty()) email = settings_.Get().email;
  const OutboxStatus waiting = hub_.Outbox();
  Result<std::string> outbox_text = ToJson(JsonValue(JsonObject{
      {"dropped", static_cast<int64_t>(waiting.dropped)},
      {"events", static_cast<int64_t>(waiting.events)},
      {"lastError", waiting.last_error},
      {"liveJobs", static_cast<int64_t>(waiting.live_jobs)},
      {"oldestSeconds", waiting.oldest_seconds},
  }));
  if (!outbox_text) return outbox_text.error();

  // Written member by member in byte order of the names, each printer's
  // summary as soon as it was read: a large farm's status is never held as
  // one tree of objects only to be turned into text.
  std::string out = "{\"accountConfigured\":";
  out += fb_.Configured() ? "true" : "false";
  // The page tells what signing out means while a development file
  // supplies the printers.
  out += ",\"devPrinters\":";
  out += dev_ ? "true" : "false";
  out += ",\"email\":";
  AppendJsonString(out, email);
  out += ",\"events\":";
  out += *events_text;
  out += ",\"filamentDays\":";
  out += *filament_days_text;
  out += ",\"outbox\":";
  out += *outbox_text;
  out += ",\"printers\":[";
  {
    MutexLock lock(mu_);
    for (size_t i = 0; i < by_name_.size(); ++i) {
      Result<std::string> summary = ToJson(JsonValue(by_name_[i]->Summary()));
      if (!summary) return summary.error();
      if (i > 0) out += ',';
      out += *summary;
    }
  }
  out += "],\"signedIn\":";
  out += fb_.SignedIn() || dev_ ? "true" : "false";
  out += ",\"version\":";
  AppendJsonString(out, kVersion);
  out += '}';
  return out;
}

void Supervisor::Stop() {
  std::map<std::string, std::shared_ptr<Monitor>> monitors;
  {
    MutexLock applying(apply_mu_);
    if (stopped_) return;
    stopped_ = true;
    MutexLock lock(mu_);
    monitors.swap(monitors_);
    by_name_.clear();
  }
  for (auto& [key, monitor] : monitors) monitor->Stop();
  fb_.OnSessionBack(nullptr);
  {
    MutexLock lock(list_mu_);
    wakes_ended_ = true;
  }
  if (reload_started_) {
    asio::post(reload_strand_, [this] {
      reload_ended_ = true;
      reload_timer_.Cancel();
    });
    // A loop that stopped first never resumes the task: it goes, unrun,
    // with the loop.
    std::future<void> done = reload_done_.get_future();
    WaitWhileLoopRuns(executor_, done);
  }
  account_work_.Join();
}

}  // namespace vigla
