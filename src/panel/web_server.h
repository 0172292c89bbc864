#pragma once

#include <functional>
#include <string>

#include "base/asio.h"
#include "base/clock.h"
#include "base/event_loop.h"
#include "base/shared_builds.h"
#include "panel/access.h"
#include "panel/host_names.h"
#include "panel/http_util.h"
#include "panel/password_queue.h"
#include "panel/setup_code_guard.h"

namespace vigla {

class Supervisor;

// What the setup view tells to run for the code: the whole command line to a
// client with a session, and to one without only the command's name and
// whether it needs sudo, never a path of the machine.
struct SetupCodeHelp {
  std::string with_session;
  std::string without_session;
};

// The panel's request handler: access checks, security headers and routes.
class WebServer {
 public:
  // `quit` ends the agent; the quit route calls it 200 ms after replying.
  // The status object is built on `status_builder`, one build at a time,
  // shared by the requests that one build can answer (see SharedBuilds).
  // Password hashing and checking run on `password_checks`, a pool with a
  // capacity, one attempt at a time in the order of PasswordQueue; an
  // attempt turned away is answered 503 and counted as a failure.
  WebServer(Supervisor& sup, WorkerPool& password_checks, asio::any_io_executor status_builder, const Clock& clock,
            std::function<void()> quit, SetupCodeHelp setup_code_help);

  // One request, answered after every check and the route's work. Slow work
  // runs meanwhile on the supervisor's account thread (sign-in, sign-out,
  // reload) or on the password checks' pool.
  asio::awaitable<PanelResponse> ServeHTTP(PanelRequest request, std::string remote_host);

  // The largest body the request's route takes: kMaxJsonBody for those that
  // read JSON, none for a GET, a few bytes for the other POSTs.
  static uint64_t BodyLimit(const PanelRequest& header);

  bool HostOk(const PanelRequest& request) const;
  bool Authed(const PanelRequest& request);

  static constexpr const char* kSessionCookie = "vigla_session";

 private:
  asio::awaitable<PanelResponse> Route(const PanelRequest& request, const std::string& client);
  PanelResponse PanelState(const PanelRequest& request);
  // GET /api/history and /api/history.csv; the database is read on the
  // status builder's executor, never on the loop.
  asio::awaitable<PanelResponse> History(const PanelRequest& request, bool csv);
  // Password hashing takes a noticeable time on a small board, so both run
  // it on the password checks' pool rather than on the loop that serves
  // everyone.
  asio::awaitable<PanelResponse> PanelSetup(const PanelRequest& request, const std::string& client);
  asio::awaitable<PanelResponse> PanelLogin(const PanelRequest& request, const std::string& client);
  asio::awaitable<PanelResponse> AccountLogin(const PanelRequest& request, const std::string& client);
  // Creates a session and sets its cookie on the reply.
  void NewSession(PanelResponse& response);
  bool LocalOnly() const;

  Supervisor& sup_;
  WorkerPool& password_checks_;
  const Clock& clock_;
  std::function<void()> quit_;
  const SetupCodeHelp setup_code_help_;
  const PanelHostNames host_names_;
  PanelAccess access_;
  PasswordQueue password_queue_;
  SetupCodeGuard setup_code_;
  const asio::any_io_executor history_reads_;
  SharedBuilds status_;
};

}  // namespace vigla
