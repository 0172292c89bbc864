#include "monitors/creality/creality_monitor.h"

#include <fmt/format.h>
#include <malloc.h>
#include <algorithm>
#include <array>

#include "base/event_loop.h"
#include "base/log.h"
#include "monitors/creality/websocket_client.h"

namespace vigla {

using std::chrono::nanoseconds;

namespace {

// Why a session ended, for the panel; none when the monitor ended it.
std::optional<std::string_view> ReasonOf(const Status& ended, bool connected) {
  switch (ended.code()) {
    case ErrorCode::kCancelled:
      return std::nullopt;
    case ErrorCode::kTimeout:  // a dial that took too long, or a printer that only heart-beats
      return connected ? kSilent : kNoAnswer;
    case ErrorCode::kUnavailable:
      return kConnectionRefused;
    case ErrorCode::kProtocol:
      return kClosedByPrinter;
    default:
      return connected ? kClosedByPrinter : kNoAnswer;
  }
}

nanoseconds WithinBounds(nanoseconds interval) {
  return std::clamp(interval, CrealityMonitor::kMinPollInterval, CrealityMonitor::kMaxPollInterval);
}

}  // namespace

// Shared by the reading and the polling task of one connection, both on the
// strand.
struct CrealityMonitor::PollTask {
  PollTask(asio::any_io_executor executor, const Clock& clock)
      : timer(std::move(executor), clock), last_news(clock.Now()) {}
  Timer timer;
  bool stopped = false;
  SteadyTime last_news;          // when the last message other than a heart-beat came
  bool asked = false;            // a poll went out after it
  std::optional<Status> silent;  // why the poll task ended the connection
};

namespace {

// The detector of a printer whose ledger holds its newest run, with what an
// open run is charged from.
CrealityDetector DetectorOf(const std::string& key, EventHub& hub) {
  std::optional<RunStart> run = hub.LastRun(key);
  std::optional<RunCharge> kept;
  if (run && !run->Ended()) kept = hub.KeptCharge(key, run->identity);
  return CrealityDetector(key, std::move(run), kept);
}

}  // namespace

CrealityMonitor::CrealityMonitor(PrinterInfo printer, EventHub& hub, nanoseconds poll_active, nanoseconds poll_idle,
                                 asio::any_io_executor executor, const Clock& clock, uint16_t port)
    : strand_(MakeLoopStrand(executor)),
      hub_(hub),
      clock_(clock),
      poll_active_(WithinBounds(poll_active)),
      poll_idle_(WithinBounds(poll_idle)),
      port_(port),
      p_(std::move(printer)),
      detector_(DetectorOf(p_.Key(), hub)),
      backoff_(strand_, clock) {}

CrealityMonitor::~CrealityMonitor() = default;

PrinterInfo CrealityMonitor::Printer() const {
  MutexLock lock(mu_);
  return p_;
}

void CrealityMonitor::SetPrinter(PrinterInfo printer) {
  MutexLock lock(mu_);
  p_ = std::move(printer);
}

void CrealityMonitor::Start() { SpawnDetached(strand_, Loop(shared_from_this()), "Creality izleyicisi"); }

void CrealityMonitor::Stop() {
  asio::post(strand_, [self = shared_from_this()] {
    self->stopping_ = true;
    self->backoff_.Cancel();
    if (self->conn_) self->conn_->Close();
  });
}

CrealityMonitor::KnownFiles CrealityMonitor::Known() const {
  MutexLock lock(mu_);
  return {detector_.HistoryFiles(), detector_.ListedFiles()};
}

void CrealityMonitor::SetConnected(bool connected) {
  MutexLock lock(mu_);
  connected_ = connected;
  if (connected) reported_ = false;
}

void CrealityMonitor::SetReason(const Status& ended) {
  const std::optional<std::string_view> reason = ReasonOf(ended, session_connected_);
  if (!reason) return;
  MutexLock lock(mu_);
  reason_.Set(*reason, p_.name);
}

asio::awaitable<void> CrealityMonitor::Loop(std::shared_ptr<CrealityMonitor> /*keep_alive*/) {
  // A printer that keeps dropping the connection is asked at most once a
  // minute; one that drops now and then, after a good connection, soon.
  nanoseconds delay = kFirstBackoff;
  while (!stopping_) {
    Status ended = co_await Session();
    // Offline before the log line, so whoever reads the line sees the state.
    SetConnected(false);
    if (!stopping_) {
      SetReason(ended);
      Logf("Creality bağlantısı yok (%s): %s", Printer().name, ended.message());
    }
    if (stopping_) co_return;
    if (session_steady_) delay = kFirstBackoff;
    // Separate statements on purpose: g++ 12 runs a co_await written after
    // || even when the left side has already decided.
    const bool waited = co_await backoff_.Wait(delay);
    if (!waited || stopping_) co_return;
    if (delay < std::chrono::seconds(60)) delay *= 2;
  }
}

asio::awaitable<Status> CrealityMonitor::Session() {
  auto conn = std::make_shared<WebSocketClient>(strand_, clock_);
  conn_ = conn;  // from here on Stop can end it
  session_connected_ = false;
  session_steady_ = false;
  Status dialed = co_await conn->Dial(Printer().ip, port_, kDialDeadline);
  if (!dialed.ok()) {
    conn->Close();
    conn_.reset();
    co_return dialed;
  }
  conn->SetReadLimit(kMaxMessageBytes);
  session_connected_ = true;
  SetConnected(true);
  Logf("Creality bağlandı: %s", Printer().name);

  const SteadyTime connected_at = clock_.Now();
  auto task = std::make_shared<PollTask>(strand_, clock_);
  SpawnDetached(strand_, Poll(shared_from_this(), conn, task), "Creality sorgusu");
  Status ended;
  for (;;) {
    Result<WebSocketClient::Message> message = co_await conn->Read();
    if (!message) {
      ended = message.error();
      break;
    }
    if (!message->text || OnText(*conn, message->data)) {
      task->last_news = clock_.Now();
      task->asked = false;
    }
    // A large message (a long file list) must not keep its buffer for the
    // life of the connection, nor the allocator the memory it took.
    if (message->data.size() >= kTrimAfterBytes) {
      conn->DropBuffer();
      ::malloc_trim(0);
    }
  }
  if (task->silent) ended = *task->silent;
  session_steady_ = task->last_news - connected_at >= kSteadyConnection;
  task->stopped = true;
  task->timer.Cancel();
  conn->Close();
  conn_.reset();
  co_return ended;
}

asio::awaitable<void> CrealityMonitor::Poll(std::shared_ptr<CrealityMonitor> /*keep_alive*/,
                                            std::shared_ptr<WebSocketClient> conn, std::shared_ptr<PollTask> task) {
  for (uint64_t cycle = 0; !task->stopped; ++cycle) {
    nanoseconds wait;
    {
      MutexLock lock(mu_);
      wait = detector_.Printing() ? poll_active_ : poll_idle_;
    }
    // Silence counts only while a poll has gone unanswered: a printer that
    // answered the last poll is there, however late this wait ended.
    const nanoseconds silence = clock_.Now() - task->last_news;
    if (task->asked && silence >= std::max<nanoseconds>(3 * wait, kMinSilence)) {
      task->silent =
          Error(ErrorCode::kTimeout, fmt::format("{} saniyedir kalp atışından başka mesaj gelmedi",
                                                 std::chrono::duration_cast<std::chrono::seconds>(silence).count()));
      conn->Close();
      co_return;
    }
    conn->WriteText(R"({"method":"get","params":{"ReqPrinterPara":1}})");
    task->asked = true;
    // The history and the file list change only with jobs; every tenth
    // cycle is often enough.
    if (cycle % 10 == 0) {
      conn->WriteText(R"({"method":"get","params":{"reqHistory":1}})");
      conn->WriteText(R"({"method":"get","params":{"reqGcodeFile":1}})");
    }
    if (!co_await task->timer.Wait(wait)) co_return;
  }
}

bool CrealityMonitor::OnText(WebSocketClient& conn, std::string_view text) {
  text = TrimSpace(text);
  if (text.empty() || text == "ok") return true;
  if (!ReadCrealityMessage(text, message_, kMaxKnownFiles, kMaxFileNameBytes)) return true;
  // The printer checks that we are still there; it is not news about it.
  if (message_.heart_beat) {
    conn.WriteText("ok");
    return false;
  }

  CrealityOutcome outcome;
  std::string printer_id;
  {
    MutexLock lock(mu_);
    last_seen_ = clock_.WallNow();
    if (!reported_) {
      reported_ = true;
      reason_.Set("", p_.name);
    }
    outcome = detector_.Handle(message_, p_, last_seen_, clock_.Now());
    run_events_.Note(outcome.events, detector_.File());
    if (outcome.live_job) printer_id = p_.id;  // most messages change nothing
  }
  if (outcome.run_start) hub_.StartRun(std::move(*outcome.run_start));
  if (outcome.charge) hub_.KeepCharge(std::move(*outcome.charge));
  hub_.Emit(std::move(outcome.events), {}, std::move(outcome.run_end));
  if (outcome.live_job) hub_.UpdateLiveJob(printer_id, std::move(*outcome.live_job));
  return true;
}

JsonObject CrealityMonitor::Summary() const {
  MutexLock lock(mu_);
  // Connected is not enough: a connection that has not reported yet shows
  // why the one before ended.
  SummaryValues values = detector_.PanelValues(p_, connected_ && reason_.Get().empty(), last_seen_);
  values.offline_reason = reason_.Get();
  SetAttention(values, run_events_.For(values.file), "");
  return BuildSummary("Creality", p_, values);
}

}  // namespace vigla
