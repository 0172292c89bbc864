#include "monitors/bambu/bambu_monitor.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "base/log.h"
#include "jobfiles/tls_conn.h"
#include "monitors/bambu/report_reader.h"
#include "net/tls_context.h"

namespace vigla {
namespace {

std::string_view ReasonOf(MqttFailure failure) {
  switch (failure) {
    case MqttFailure::kRefusedCredentials:
      return kAccessCodeRefused;
    case MqttFailure::kTlsFailed:
      return kTlsFailed;
    case MqttFailure::kConnectionRefused:
      return kConnectionRefused;
    case MqttFailure::kNoAnswer:
      return kNoAnswer;
    case MqttFailure::kClosedByBroker:
      return kClosedByPrinter;
  }
  return kNoAnswer;
}

std::string ReportTopic(const std::string& serial) { return "device/" + serial + "/report"; }
std::string RequestTopic(const std::string& serial) { return "device/" + serial + "/request"; }

// One context serves every printer's MQTT connection: a context per printer
// costs about 10 KiB, which a farm of printers multiplies for nothing. A
// printer reports about once a second and the connection idles in between:
// its TLS buffers go back to the heap meanwhile, which with hundreds of
// printers is most of the memory their connections hold.
const Result<std::shared_ptr<SSL_CTX>>& MqttTlsContext() {
  // A local static is set up once even when several threads arrive together. Later calls get the
  // same result, an error included.
  static const Result<std::shared_ptr<SSL_CTX>> kContext = [] {
    Result<std::shared_ptr<SSL_CTX>> made = NewPrinterTlsContext();
    if (made) SSL_CTX_set_mode(made->get(), SSL_MODE_RELEASE_BUFFERS);
    return made;
  }();
  return kContext;
}

// The detector of a printer whose ledger holds its newest run, with what an
// open run is charged from.
BambuDetector DetectorOf(const std::string& key, EventHub& hub) {
  std::optional<RunStart> run = hub.LastRun(key);
  std::optional<KeptJobCharge> kept;
  if (run && !run->Ended()) {
    if (std::optional<RunCharge> charge = hub.KeptCharge(key, run->identity)) kept = ReadKeptCharge(*charge);
  }
  return BambuDetector(key, JobStartOfRun(run), hub.Warnings(key), std::move(kept));
}

}  // namespace

std::shared_ptr<BambuMonitor> BambuMonitor::Create(PrinterInfo printer, EventHub& hub, BambuEnvironment env) {
  // Each job's FTP session resumes the last one's TLS session; without them
  // each starts afresh, which only costs more.
  if (Result<std::shared_ptr<TlsClientConfig>> tls = TlsClientConfig::Create(printer.ip)) {
    env.ftps.tls = std::move(*tls);
  }
  return std::shared_ptr<BambuMonitor>(new BambuMonitor(std::move(printer), hub, std::move(env)));
}

BambuMonitor::BambuMonitor(PrinterInfo printer, EventHub& hub, BambuEnvironment env)
    : ip_(printer.ip),
      access_code_(printer.access_code),
      serial_(printer.serial),
      key_(printer.Key()),
      hub_(hub),
      env_(std::move(env)),
      strand_(MakeLoopStrand(env_.loop)),
      silence_(strand_, env_.clock),
      p_(std::move(printer)),
      detector_(DetectorOf(key_, hub)) {}

BambuMonitor::~BambuMonitor() { Stop(); }

PrinterInfo BambuMonitor::Printer() const {
  MutexLock lock(mu_);
  return p_;
}

// Replaces only the record used for names and ids. The topics, the login and the keys go on using
// the copies fixed at construction.
void BambuMonitor::SetPrinter(PrinterInfo printer) {
  MutexLock lock(mu_);
  p_ = std::move(printer);
}

std::string BambuMonitor::ClientIdentifier() const {
  std::string_view tail = serial_;
  if (tail.size() > 6) tail.remove_prefix(tail.size() - 6);
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(env_.clock.WallNow().time_since_epoch()).count();
  // Adding 100000 and taking the remainder again keeps the number from 0 to 99999 even for a time
  // before 1970: a remainder of -7 becomes 99993. It is not padded with zeros.
  return fmt::format("vigla-{}-{}", tail, ((nanos % 100000) + 100000) % 100000);
}

void BambuMonitor::Start() {
  MqttSettings settings;
  settings.host = ip_;
  settings.port = env_.mqtt_port;
  settings.keep_alive = env_.mqtt_keep_alive;
  settings.client_id = ClientIdentifier();
  settings.username = "bblp";
  settings.password = access_code_;
  const Result<std::shared_ptr<SSL_CTX>>& tls = MqttTlsContext();
  if (!tls) {
    Logf("Bambu TLS ayarlanamadı (%s): %s", ip_, tls.error().message());
    return;
  }
  settings.tls = *tls;
  std::weak_ptr<BambuMonitor> weak = weak_from_this();
  MqttClient::Handlers handlers;
  handlers.connected = [weak] {
    if (auto self = weak.lock()) self->OnConnect();
  };
  handlers.lost = [weak] {
    if (auto self = weak.lock()) self->OnConnectionLost();
  };
  handlers.failed = [weak](MqttFailure failure) {
    if (auto self = weak.lock()) self->OnFailure(failure);
  };
  auto client = MqttClient::Create(env_.loop, env_.clock, std::move(settings), std::move(handlers));
  {
    MutexLock lock(mu_);
    if (client_) return;
    client_ = client;
  }
  client->Start();
}

void BambuMonitor::Stop() {
  const bool first = !stopping_.exchange(true);
  std::shared_ptr<MqttClient> client;
  std::optional<RunCharge> reached;
  {
    MutexLock lock(mu_);
    client = client_;
    // An agent that stops in order keeps how far the run got to the last
    // report.
    if (first) reached = detector_.ReachedToKeep(env_.clock.WallNow(), true);
  }
  if (reached) hub_.KeepCharge(std::move(*reached));
  if (client) client->Stop();
  // From the destructor there is no one left to post for: the timer goes
  // with the monitor.
  if (auto self = weak_from_this().lock()) {
    asio::post(strand_, [self] { self->silence_.Cancel(); });
  }
}

void BambuMonitor::OnConnect() {
  std::string name;
  std::shared_ptr<MqttClient> client;
  uint64_t connection = 0;
  {
    MutexLock lock(mu_);
    connected_ = true;
    reported_ = false;
    connection = ++connection_;
    refusal_logged_ = false;
    name = p_.name;
    client = client_;
  }
  asio::post(strand_, [self = shared_from_this(), connection] { self->ArmSilence(connection); });
  Logf("Bambu bağlandı: %s", name);
  if (client) {
    std::weak_ptr<BambuMonitor> weak = weak_from_this();
    client->Subscribe(ReportTopic(serial_), [weak](std::string_view payload) {
      if (auto self = weak.lock()) self->OnMessage(payload);
    });
  }
  Pushall(true);
}

size_t BambuMonitor::StateBytes() const {
  MutexLock lock(mu_);
  return detector_.StateBytes();
}

void BambuMonitor::ArmSilence(uint64_t connection) {
  if (stopping_) return;
  const SteadyTime deadline = env_.clock.Now() + kSilentAfter;
  // Arming again (the next connection) ends the earlier wait; the clock
  // tells an ended wait from one that reached its time.
  silence_.Arm(deadline).async_wait([weak = weak_from_this(), connection, deadline](boost::system::error_code) {
    auto self = weak.lock();
    if (self != nullptr && self->env_.clock.Now() >= deadline) self->OnSilence(connection);
  });
}

void BambuMonitor::OnSilence(uint64_t connection) {
  MutexLock lock(mu_);
  if (connection == connection_ && connected_ && !reported_) reason_.Set(kSilent, p_.name);
}

void BambuMonitor::OnFailure(MqttFailure failure) {
  MutexLock lock(mu_);
  reason_.Set(ReasonOf(failure), p_.name);
}

void BambuMonitor::RefusedLocked(std::string_view why) {
  if (refusal_logged_) return;
  refusal_logged_ = true;
  Logf("Bambu raporu çok büyük, atlandı (%s): %s", p_.name, why);
}

void BambuMonitor::OnConnectionLost() {
  std::string name;
  {
    MutexLock lock(mu_);
    connected_ = false;
    name = p_.name;
  }
  // Once per loss: the client keeps retrying quietly, and the next
  // "Bambu bağlandı" tells the return.
  Logf("Bambu bağlantısı koptu: %s", name);
}

void BambuMonitor::Pushall(bool force) {
  std::shared_ptr<MqttClient> client;
  {
    MutexLock lock(mu_);
    const SteadyTime now = env_.clock.Now();
    // A request exactly 300 seconds old still counts as recent; at 301 a new one goes out. The
    // time is noted under the same lock as the test, so two callers cannot both pass it.
    if (!force && last_pushall_ && now - *last_pushall_ <= kPushallInterval) return;
    last_pushall_ = now;
    client = client_;
  }
  if (client) client->Publish(RequestTopic(serial_), std::string(kPushallPayload));
}

void BambuMonitor::OnMessage(std::string_view payload) {
  {
    MutexLock lock(mu_);
    if (payload.size() > kMaxReportBytes) {
      RefusedLocked(fmt::format("{} bayt", payload.size()));
      return;
    }
    if (!ReadReport(payload, report_)) return;
    const WallTime now = env_.clock.WallNow();
    Result<BambuOutcome> handled = detector_.Handle(report_, p_, now);
    if (!handled) {
      RefusedLocked(handled.error().message());
      return;
    }
    last_seen_ = now;
    if (!reported_) {
      reported_ = true;
      reason_.Set("", p_.name);
    }
    if (handled->fetch) run_events_.Clear();
    run_events_.Note(handled->events, detector_.State().subtask_name.Text());
    CarryLocked(std::move(*handled));
  }
  Pushall(false);
}

void BambuMonitor::CarryLocked(BambuOutcome outcome) {
  if (outcome.new_start) hub_.StartRun(RunOfJobStart(key_, *outcome.new_start));
  // Handed over as it was made, under the lock, as FetchSlice hands over the
  // figures: a snapshot made before the figures came never reaches the
  // writer after the one that holds them. The live job goes before the
  // fetch, so the figures are written after the job they complete.
  if (outcome.live_job) hub_.UpdateLiveJob(p_.id, std::move(*outcome.live_job));
  if (outcome.fetch) {
    env_.workers.Post([self = shared_from_this(), files = std::move(*outcome.fetch)] { self->FetchSlice(files); });
  }
  if (outcome.charge) hub_.KeepCharge(std::move(*outcome.charge));
  hub_.Emit(std::move(outcome.events), std::move(outcome.warnings), std::move(outcome.run_end));
}

}  // namespace vigla
