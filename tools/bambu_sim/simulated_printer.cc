#include "tools/bambu_sim/simulated_printer.h"

#include "base/event_loop.h"
#include "base/timer.h"
#include "net/tls_context.h"

namespace vigla::sim {
namespace {

// The members of `change` whose values differ from those in `state`,
// object by object.
JsonObject ChangedMembers(const JsonObject& state, const JsonObject& change) {
  JsonObject changed;
  for (const auto& [key, value] : change) {
    auto it = state.find(key);
    if (it == state.end()) {
      changed.emplace(key, value);
    } else if (value.IsObject() && it->second.IsObject()) {
      JsonObject inner = ChangedMembers(it->second.AsObject(), value.AsObject());
      if (!inner.empty()) changed.emplace(key, std::move(inner));
    } else if (!(it->second == value)) {
      changed.emplace(key, value);
    }
  }
  return changed;
}

// The printer's own picture after a change: objects member by member,
// everything else replaced, as the printer keeps it.
void Merge(JsonObject& state, const JsonObject& change) {
  for (const auto& [key, value] : change) {
    auto it = state.find(key);
    if (value.IsObject() && it != state.end() && it->second.IsObject()) {
      Merge(it->second.AsObject(), value.AsObject());
    } else {
      state.insert_or_assign(key, value);
    }
  }
}

MqttSettings SettingsFor(const PrinterSetup& setup, const Clock& clock) {
  MqttSettings s;
  s.host = setup.host;
  s.port = setup.port;
  // The printer's own firmware client; unique per process run.
  s.client_id = "printer-" + setup.serial + "-" + std::to_string(clock.WallNow().time_since_epoch().count() % 1000000);
  s.username = "bblp";
  s.password = setup.access_code;
  if (auto tls = NewPrinterTlsContext()) s.tls = *tls;
  // A printer's broker is always there for it: the simulator's own link to
  // the stand-in broker is an artefact, so it comes back quickly and in real
  // time, whatever the clock of the scenario.
  s.first_connect_retry = std::chrono::seconds(1);
  s.max_reconnect_wait = std::chrono::seconds(1);
  return s;
}

}  // namespace

std::shared_ptr<SimulatedPrinter> SimulatedPrinter::Create(asio::any_io_executor loop, const Clock& clock,
                                                           PrinterSetup setup) {
  return std::shared_ptr<SimulatedPrinter>(new SimulatedPrinter(std::move(loop), clock, std::move(setup)));
}

SimulatedPrinter::SimulatedPrinter(asio::any_io_executor loop, const Clock& clock, PrinterSetup setup)
    : loop_(std::move(loop)),
      clock_(clock),
      serial_(setup.serial),
      settings_(SettingsFor(setup, clock)),
      state_(std::move(setup.report)) {}

SimulatedPrinter::~SimulatedPrinter() { Stop(); }

void SimulatedPrinter::Start() {
  std::weak_ptr<SimulatedPrinter> weak = weak_from_this();
  MqttClient::Handlers handlers;
  handlers.connected = [weak] {
    auto self = weak.lock();
    if (!self) return;
    const std::string requests = "device/" + self->serial_ + "/request";
    self->client_->Subscribe(requests, [weak](std::string_view payload) {
      if (auto self = weak.lock()) self->OnRequest(payload);
    });
    // Heard back once the broker has the subscription.
    self->client_->Publish(requests, R"({"simulator":"ready"})");
  };
  handlers.lost = [weak] {
    if (auto self = weak.lock()) self->ready_ = false;
  };
  client_ = MqttClient::Create(loop_, RealClock(), settings_, std::move(handlers));
  client_->Start();
}

void SimulatedPrinter::Stop() {
  stopped_ = true;
  if (client_) client_->Stop();
}

void SimulatedPrinter::OnRequest(std::string_view payload) {
  Result<JsonValue> request = ParseJson(payload);
  if (!request || !request->IsObject()) return;
  if (TextMember(request->AsObject(), "simulator") == "ready") {
    ready_ = true;
    return;
  }
  const JsonObject* pushing = ObjectMember(request->AsObject(), "pushing");
  if (pushing == nullptr || TextMember(*pushing, "command") != "pushall") return;
  {
    MutexLock lock(mu_);
    last_pushall_ = std::string(payload);
  }
  // Counted once answered, so that whoever sees the count knows the full
  // report is on its way before anything reported later.
  ReportAll();
  ++pushall_requests_;
}

std::string SimulatedPrinter::LastPushall() const {
  MutexLock lock(mu_);
  return last_pushall_;
}

void SimulatedPrinter::SendRaw(std::string payload) {
  if (client_) client_->Publish("device/" + serial_ + "/report", std::move(payload));
}

void SimulatedPrinter::Report(const JsonObject& change) {
  MutexLock lock(mu_);
  JsonObject changed = ChangedMembers(state_, change);
  Merge(state_, change);
  Send(std::move(changed), 1);
}

void SimulatedPrinter::ReportAll() {
  MutexLock lock(mu_);
  Send(state_, 0);
}

void SimulatedPrinter::Send(JsonObject print, int msg) {
  print.insert_or_assign("command", "push_status");
  print.insert_or_assign("msg", msg);
  print.insert_or_assign("sequence_id", std::to_string(++sequence_));
  Result<std::string> text = ToJson(JsonObject{{"print", std::move(print)}});
  if (text && client_) client_->Publish("device/" + serial_ + "/report", std::move(*text));
}

JsonObject SimulatedPrinter::State() const {
  MutexLock lock(mu_);
  return state_;
}

void SimulatedPrinter::Play(std::vector<ScriptStep> steps) {
  // On a strand: the script's timer must not race with itself when the loop
  // runs on several threads.
  SpawnDetached(MakeLoopStrand(loop_), RunScript(std::move(steps)), "Yazıcı senaryosu");
}

asio::awaitable<void> SimulatedPrinter::RunScript(std::vector<ScriptStep> steps) {
  auto self = shared_from_this();
  Timer timer(co_await asio::this_coro::executor, clock_);
  for (ScriptStep& step : steps) {
    if (step.after > std::chrono::seconds::zero() && !co_await timer.Wait(step.after)) co_return;
    if (stopped_) co_return;
    Report(step.change);
  }
}

}  // namespace vigla::sim
