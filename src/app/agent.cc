#include "app/agent.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <stop_token>

#include "account/firebase.h"
#include "account/machine_identity.h"
#include "account/session_restorer.h"
#include "account/vault.h"
#include "app/monitor_factory.h"
#include "app/options.h"
#include "app/panel_addresses.h"
#include "app/service_watchdog.h"
#include "app/single_instance.h"
#include "app/systemd_notify.h"
#include "base/browser.h"
#include "base/data_paths.h"
#include "base/event_loop.h"
#include "base/log.h"
#include "base/open_files.h"
#include "base/progress_meter.h"
#include "base/settings.h"
#include "base/timer.h"
#include "base/version.h"
#include "core/supervisor.h"
#include "events/account_event_hub.h"
#include "events/legacy_import.h"
#include "events/live_job_writer.h"
#include "install/commands.h"
#include "install/local_ips.h"
#include "install/setup_code_command.h"
#include "jobfiles/archive_sink.h"
#include "net/panel_url.h"
#include "panel/http_server.h"
#include "panel/setup_code_guard.h"

namespace vigla {
namespace {

// The one way the agent ends after start-up: the panel server failing
// (status 1), the quit route or a termination signal (status 0). The first
// of them decides, and tells the blocking work under way to give up at once
// (`give_up`), so that the stop that follows takes moments whatever the
// account service, the printers or their FTP servers do.
class Ending {
 public:
  explicit Ending(std::function<void()> give_up) : give_up_(std::move(give_up)) {}

  void End(int status) {
    std::call_once(once_, [&] {
      give_up_();
      promise_.set_value(status);
    });
  }
  int Wait() { return future_.get(); }

 private:
  const std::function<void()> give_up_;
  std::once_flag once_;
  std::promise<int> promise_;
  std::future<int> future_ = promise_.get_future();
};

}  // namespace

int RunAgent(const std::vector<std::string>& argv) {
  ParsedOptions parsed = ParseOptions(argv, std::cerr);
  if (parsed.exit_status >= 0) return parsed.exit_status;
  if (std::optional<int> status = HandleInstall(parsed.options.args, argv, RealMachine())) return *status;
  const SystemdNotifier systemd = SystemdNotifier::FromEnvironment();

  const Clock& clock = RealClock();
  Result<DataPaths> resolved = ResolveDataPaths();
  if (!resolved) {
    // Before the log, which would live in that folder.
    std::cerr << resolved.error().message() << '\n';
    return 1;
  }
  const DataPaths paths = *std::move(resolved);
  SetupLog(paths.log);
  std::unique_ptr<Settings> settings = LoadSettings(paths.settings, clock);
  const SettingsValues values = settings->Get();

  if (AlreadyRunning(values, clock)) {
    // A service that ended here with success would be started again and
    // again, silently, while its user reaches another program's page.
    if (systemd.Supervised()) {
      Logf("Panel portu %d kullanımda: %s adresinde başka bir program yanıt veriyor; servis başlatılmadı",
           values.panel_port, PanelUrl(PanelLoopbackHost(values.panel_host), values.panel_port));
      return 1;
    }
    if (!RequestShow(values)) OpenBrowser(PanelUrl(PanelLoopbackHost(values.panel_host), values.panel_port));
    return 0;
  }

  Logf("Sparvel Vigla %s başlıyor", kVersion);
  // The panel probe above misses an agent on another port or host sharing
  // this data directory; the database's lock does not.
  Result<std::unique_ptr<Store>> store = OpenAgentStore(paths, values.device_id, values.uid, clock.WallNow());
  if (!store && store.error().code() == ErrorCode::kUnavailable) {
    Logf("Veritabanı kilitli (%s): bu veri klasöründe başka bir Vigla çalışıyor, çıkılıyor", store.error().message());
    return 1;
  }
  if (!store) {
    Logf("Veritabanı açılamadı (%s): durum bellekte tutulacak, yazılabildiğinde yazılacak", store.error().message());
  }
  // No other agent runs over this data directory now (checked above), so a
  // temporary archive file found there was left by a crash.
  RemoveLeftoverArchiveFiles(paths.dir);
  if (Status raised = RaiseOpenFileLimit(); !raised.ok()) {
    Logf("Açık dosya sınırı yükseltilemedi: %s", raised.message());
  }
  if (!values.setup_code.empty()) {
    LogSetupCode(values.setup_code);
  }

  // The watchdog's pings vouch for the loop, which sends them, and for
  // these workers (they outlive what reports to them). A publishing
  // attempt is a few requests of 30 s at most.
  ProgressMeter publishing(clock);
  ProgressChecks progress;
  progress.Add("Olay yayımlama", publishing, std::chrono::minutes(3));
  // Built in this order and torn down in the reverse one (see the ownership
  // notes in base/mutex.h): whatever runs work on a pool or the loop goes
  // before what that work uses, and the loop goes last. Threads: the main
  // one (which builds the panel's status objects once start-up is over), the
  // loop, the hub's publisher, the supervisor's account thread, two for job
  // files, one for live-job writes and one for password checks and the hub's
  // database writes: eight in all, however many printers (a ninth only while a stored
  // session waits to come back after an outage: the session restorer's).
  EventLoop loop(1);
  Vault vault(paths.vault, SystemMachineIdentity());
  Firebase fb(FirebaseConfigFromBuild(), vault, clock);
  if (!fb.Configured()) {
    Logf(
        "Hesap hizmeti bu derlemede yapılandırılmamış (Web API anahtarı yok): hesapla giriş yapılamaz. Anahtarı "
        "derlerken -DVIGLA_FIREBASE_API_KEY=… -DVIGLA_FIREBASE_PROJECT_ID=… ile ya da ortamda "
        "VIGLA_FIREBASE_API_KEY ve VIGLA_FIREBASE_PROJECT_ID ile verin (serviste: /etc/default/sparvel-vigla).");
  }
  // The panel's status objects are built off the event loop: there a burst
  // of status requests would hold up every printer's messages, and behind
  // other work a build would wait for seconds. Requests share builds and one
  // build runs at a time, so one thread is enough: the main thread, which
  // has nothing else to do until the end.
  WorkerPool status_builder(0);
  std::stop_source job_files_stop;
  Ending ending([&fb, &job_files_stop, &status_builder] {
    fb.Cancel();
    job_files_stop.request_stop();
    status_builder.StopHere();
  });
  // Before anything that may wait on a peer, so that a signal during the
  // start-up ends that wait too. A second signal finds the default action
  // again and ends the process at once.
  asio::signal_set signals(loop.Context(), SIGINT, SIGTERM);
  signals.async_wait([&ending, &signals](const boost::system::error_code& ec, int) {
    if (ec) return;
    signals.clear();
    ending.End(0);
  });

  // Password checks, one hash at a time and a few waiting: a flood of wrong
  // passwords gets 503 rather than a queue that holds the owner's login up.
  // The hub's database is written here too (it takes none of those places):
  // work on this machine alone, that never waits for a peer.
  WorkerPool password_checks_and_files(1, 4);
  WorkerPool live_job_writes(LiveJobWriter::kParallelWrites);
  std::unique_ptr<EventHub> hub =
      NewEventHub(fb, values.device_id, values.language, paths, std::move(store).value_or(nullptr), clock,
                  live_job_writes, password_checks_and_files.Executor(), publishing);
  WorkerPool job_files(2);
  Supervisor supervisor(
      *settings, fb, *hub,
      NewMonitorFactory(*hub, *settings, paths, loop.Executor(), job_files, job_files_stop.get_token(), clock),
      loop.Executor(), clock);
  supervisor.Start();
  // A session that an outage kept from coming back at start is tried again
  // in the background; the account's printers load as soon as it is back
  // (the supervisor hears of it from the account client).
  SessionRestorer restorer(fb, clock);
  if (!supervisor.WatchesDevPrinters()) restorer.RetryWhileKept();

  Result<asio::ip::tcp::acceptor> acceptor = ListenPanel(loop.Executor(), values.panel_host, values.panel_port);
  if (!acceptor) {
    Logf("Panel başlatılamadı: %s", acceptor.error().message());
    ending.End(1);
  } else {
    for (const std::string& address : PanelAddresses(values.panel_host, values.panel_port, LocalIPs())) {
      Logf("Panel: %s", address);
    }
    if (Status ready = systemd.Notify("READY=1"); !ready.ok()) Logf("%s", ready.message());
    SpawnDetached(loop.Executor(), KeepWatchdog(systemd, progress, clock), "Servis bekçisi");
    const char* data_dir_env = std::getenv("VIGLA_DATA_DIR");
    const bool data_dir_given = data_dir_env != nullptr && *data_dir_env != '\0';
    asio::co_spawn(
        loop.Executor(),
        Serve(
            std::move(*acceptor), supervisor, password_checks_and_files, status_builder.Executor(), clock,
            [&ending] { ending.End(0); },
            SetupCodeHelp{SetupCodeCommand(RunningExecutablePath(), paths.dir, data_dir_given),
                          SetupCodeCommand(std::filesystem::path(RunningExecutablePath()).filename().string(),
                                           paths.dir == kServiceDataDir ? paths.dir : "", false)}),
        [&ending](std::exception_ptr error, Status status) {
          Logf("Panel başlatılamadı: %s", error ? std::string("beklenmedik hata") : status.message());
          ending.End(1);
        });
    if (parsed.options.open) {
      SpawnDetached(
          loop.Executor(),
          [](const Clock& clock, std::string url) -> asio::awaitable<void> {
            Timer timer(co_await asio::this_coro::executor, clock);
            if (co_await timer.Wait(std::chrono::milliseconds(800))) OpenBrowser(url);
          }(clock, PanelUrl(PanelLoopbackHost(values.panel_host), values.panel_port)),
          "Panel açma");
    }
  }

  status_builder.RunHere();
  const int status = ending.Wait();
  // Whether systemd hears it or not, the stop goes on.
  (void)systemd.Notify("STOPPING=1");
  // An orderly end, in moments: the account client and the job-file fetches
  // have given up already, and status builds have ended. Monitors stop and
  // the supervisor's account work ends; the fetches under way finish;
  // unsent events stay in the outbox for the next start, and the hub writes
  // what its database still lacks (a retry waiting on the password checks'
  // pool ends with it, so that pool's join waits only for a check
  // under way); the loop ends last.
  restorer.Stop();
  supervisor.Stop();
  job_files.Join();
  hub->Stop();
  password_checks_and_files.Join();
  loop.Stop();
  return status;
}

}  // namespace vigla
