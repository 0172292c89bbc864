#pragma once

#include <functional>
#include <string>

#include "base/asio.h"
#include "base/clock.h"
#include "base/event_loop.h"
#include "base/status.h"
#include "panel/web_server.h"

namespace vigla {

class Supervisor;

// The panel's listening address: panel_host and panel_port as "%s:%d", with an
// IPv6 literal written in brackets so that it can be listened on.
std::string PanelListenAddress(const std::string& host, int64_t port);

// Opens the panel's listening socket on the settings' host and port. Errors
// (address in use, bad address, no permission) come back at once.
Result<asio::ip::tcp::acceptor> ListenPanel(asio::any_io_executor executor, const std::string& host, int64_t port);

// Serves every connection on the acceptor until it fails; returns that
// failure. Status objects are built on
// `status_builder`, whose thread must end before the supervisor goes, and
// passwords are hashed and checked on `password_checks` (see WebServer).
// `quit` ends the agent (the quit route); the setup view tells what to run
// for the code (SetupCodeHelp).
asio::awaitable<Status> Serve(asio::ip::tcp::acceptor acceptor, Supervisor& sup, WorkerPool& password_checks,
                              asio::any_io_executor status_builder, const Clock& clock, std::function<void()> quit,
                              SetupCodeHelp setup_code_help);

}  // namespace vigla
