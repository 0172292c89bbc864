// Whatever reaches the panel's port: the input's first byte picks the panel
// (listening for the machine only, or for the network with a password not
// yet set up), the rest is written on one connection, which is then closed
// for writing; the reply is read until the server closes. Parsing, limits,
// access checks and routes all run as for a browser or a LAN host.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "account/firebase.h"
#include "base/event_loop.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/testing/fake_clock.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "core/supervisor.h"
#include "events/event_hub.h"
#include "panel/http_server.h"

namespace {

using namespace vigla;

struct Fixture {
  // One panel with its own settings and supervisor, served on the loop.
  struct Panel {
    Panel(Fixture& f, const std::string& panel_host, const std::string& setup_code)
        : settings(SettingsValues{}, f.dir.File("settings.json")),
          fb(FirebaseConfig{}, f.vault, f.clock),
          sup(
              settings, fb, f.hub, [](const PrinterInfo&) { return std::shared_ptr<Monitor>(); }, f.loop.Executor(),
              f.clock) {
      settings.Update([&](SettingsValues& v) {
        v.panel_host = panel_host;
        CompleteSettings(v);
        v.setup_code = setup_code;
      });
      Result<asio::ip::tcp::acceptor> acceptor = ListenPanel(f.loop.Executor(), "127.0.0.1", 0);
      if (!acceptor) std::abort();
      port = acceptor->local_endpoint().port();
      asio::co_spawn(f.loop.Executor(),
                     Serve(
                         std::move(*acceptor), sup, f.password_checks, f.status_builder.Executor(), f.clock, [] {},
                         SetupCodeHelp{"sparvel-vigla setup-code", "sparvel-vigla setup-code"}),
                     asio::detached);
    }

    Settings settings;
    Firebase fb;
    Supervisor sup;
    uint16_t port = 0;
  };

  Fixture() { SetupLog(dir.File("vigla.log")); }

  TempDir dir;
  // The route that opens a browser finds nothing to start.
  ScopedEnv path{"PATH", dir.Path()};
  FakeClock clock;
  Vault vault{dir.File("vault.json"), MachineIdentity{{}, [] { return std::string("fuzz-host"); }}};
  EventHub hub{nullptr, clock, [](const Event&, std::stop_token) {}};
  EventLoop loop{1};
  WorkerPool password_checks{1, 4};
  WorkerPool status_builder{1};
  Panel local{*this, "127.0.0.1", ""};
  Panel network{*this, "0.0.0.0", "042042"};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture& f = *new Fixture;
  if (size == 0) return 0;
  const uint16_t port = (data[0] & 1) ? f.network.port : f.local.port;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) std::abort();
  asio::write(socket, asio::buffer(data + 1, size - 1), ec);
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::string reply;
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  return 0;
}
