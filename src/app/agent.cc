#include "app/agent.h"

#include <csignal>
#include <future>
#include <iostream>

#include "account/firebase.h"
#include "account/machine_identity.h"
#include "account/session_restorer.h"
#include "account/vault.h"
#include "app/monitor_factory.h"
#include "base/open_files.h"
#include "app/options.h"
#include "app/single_instance.h"
#include "base/browser.h"
#include "base/event_loop.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/timer.h"
#include "base/version.h"
#include "core/supervisor.h"
#include "events/account_event_hub.h"
#include "install/commands.h"
#include "panel/http_server.h"

namespace vigla {
namespace {

// The one way the agent ends after start-up: the panel server failing
// (status 1), the quit route or a termination signal (status 0). The first
// of them decides.
class Ending {
 public:
  void End(int status) {
    std::call_once(once_, [&] { promise_.set_value(status); });
  }
  int Wait() { return future_.get(); }

 private:
  std::once_flag once_;
  std::promise<int> promise_;
  std::future<int> future_ = promise_.get_future();
};

}  // namespace

int RunAgent(const std::vector<std::string>& argv) {
  ParsedOptions parsed = ParseOptions(argv, std::cerr);
  if (parsed.exit_status >= 0) return parsed.exit_status;
  if (std::optional<int> status = handleInstall(parsed.options.Args, argv, RealMachine())) return *status;

  setupLog();
  std::unique_ptr<Settings> settings = LoadSettings();
  const SettingsValues values = settings->Get();

  if (alreadyRunning(values)) {
    if (!requestShow(values)) openBrowser(PanelURL(values.PanelPort));
    return 0;
  }

  logf("Sparvel Vigla %s başlıyor", kVersion);
  if (Status raised = RaiseOpenFileLimit(); !raised.ok()) {
    logf("Açık dosya sınırı yükseltilemedi: %s", raised.message());
  }
  if (!values.SetupCode.empty()) {
    logf("Panel kurulum kodu: %s (panel şifresi oluştururken istenir)", values.SetupCode);
  }

  const Clock& clock = RealClock();
  EventLoop loop(1);
  WorkerPool workers(2);
  Vault vault(vaultPath(), SystemMachineIdentity());
  Firebase fb(FirebaseConfigFromBuild(), vault, clock);
  std::unique_ptr<EventHub> hub = NewEventHub(fb, values.DeviceID, values.Language, clock, workers);
  Supervisor supervisor(*settings, fb, *hub, NewMonitorFactory(*hub, *settings, loop.executor(), workers, clock),
                        loop.executor(), workers, clock);
  supervisor.Start();
  // A session that an outage kept from coming back at start is tried again
  // in the background; the account's printers load as soon as it is back.
  SessionRestorer restorer(fb, clock, [&supervisor] { supervisor.SessionRestored(); });
  if (!supervisor.WatchesDevPrinters()) restorer.RetryWhileKept();
  // The panel's status objects are built on a thread of their own: on the
  // event loop a burst of status requests would hold up every printer's
  // messages, and on the worker pool a build would queue behind job-file
  // downloads that take seconds. Requests share builds and one build runs at
  // a time, so one thread is enough. It ends before the supervisor goes.
  WorkerPool status_builder(1);

  Ending ending;
  Result<asio::ip::tcp::acceptor> acceptor = ListenPanel(loop.executor(), values.PanelHost, values.PanelPort);
  if (!acceptor) {
    logf("Panel başlatılamadı: %s", acceptor.error().message());
    ending.End(1);
  } else {
    asio::co_spawn(loop.executor(),
                   serve(std::move(*acceptor), supervisor, workers, status_builder.executor(), clock,
                         [&ending] { ending.End(0); }),
                   [&ending](std::exception_ptr error, Status status) {
                     logf("Panel başlatılamadı: %s", error ? std::string("beklenmedik hata") : status.message());
                     ending.End(1);
                   });
    if (parsed.options.Open) {
      SpawnDetached(
          loop.executor(),
          [](const Clock& clock, std::string url) -> asio::awaitable<void> {
            Timer timer(co_await asio::this_coro::executor, clock);
            if (co_await timer.Wait(std::chrono::milliseconds(800))) openBrowser(url);
          }(clock, PanelURL(values.PanelPort)),
          "Panel açma");
    }
  }
  asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  signals.async_wait([&ending](const boost::system::error_code& ec, int) {
    if (!ec) ending.End(0);
  });

  const int status = ending.Wait();
  // An orderly end: monitors stop, unsent events stay on disk for the next
  // start, and the loop ends last.
  restorer.Stop();
  supervisor.Stop();
  hub->Stop();
  loop.Stop();
  return status;
}

}  // namespace vigla
