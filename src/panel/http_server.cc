#include "panel/http_server.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <tuple>

#include "base/log.h"
#include "base/timer.h"
#include "core/supervisor.h"
#include "panel/connection_limits.h"
#include "panel/http_util.h"
#include "panel/web_server.h"

namespace vigla {
namespace {

namespace beast = boost::beast;
using Tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Transfer = std::tuple<boost::system::error_code, size_t>;

constexpr auto kReadHeaderTimeout = 10s;
constexpr auto kReadTimeout = 30s;
constexpr auto kWriteTimeout = 30s;
constexpr uint32_t kMaxHeaderBytes = 32768;
// Bodies the routes read are JSON of a few hundred bytes; a larger body is
// read (and then ignored by ReadBody) up to this size, refused beyond it.
constexpr uint64_t kMaxBodyBytes = 1 << 20;

PanelResponse Refusal(http::status status, std::string_view text) {
  PanelRequest none;
  none.version(11);
  PanelResponse response = PlainError(none, status, text);
  response.keep_alive(false);
  return response;
}

// Beast reads a body only when the last transfer coding is "chunked"; with
// any other coding it would take the request as bodiless and read the body
// as a request of its own.
bool UnsupportedTransferCoding(const PanelRequest& header) {
  auto [first, last] = header.equal_range(http::field::transfer_encoding);
  if (first == last) return false;
  return std::next(first) != last || !beast::iequals(first->value(), "chunked");
}

constexpr auto kTransfer = asio::as_tuple(asio::use_awaitable);

// Runs one read or write of the connection until the deadline; past it the
// transfer is cancelled (Beast's reads and writes on a socket end at once)
// and the outcome is beast::error::timeout. The deadlines are the agent's
// clock's, not the system's of Beast's stream timeouts, so that tests move
// them.
asio::awaitable<boost::system::error_code> BeforeDeadline(asio::awaitable<Transfer> transfer, Timer& timer,
                                                          SteadyTime deadline) {
  auto outcome = co_await (std::move(transfer) || timer.WaitUntil(deadline));
  if (outcome.index() == 1) co_return beast::error::timeout;
  co_return std::get<0>(std::get<0>(outcome));
}

// Each connection shares the handler record, so that one still being served
// when the accept loop ends (and the record with it) never outlives it.
// The slot is given back when the connection ends.
asio::awaitable<void> Connection(Tcp::socket socket, std::string client, std::shared_ptr<WebServer> web,
                                 const Clock& clock, std::unique_ptr<ConnectionLimits::Slot> /*slot*/) {
  boost::system::error_code ec;
  Timer timer(socket.get_executor(), clock);
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    const SteadyTime started = clock.Now();
    // A kept-alive connection may sit idle for the read timeout; the header
    // of a new connection's first request must come sooner.
    const SteadyTime header_deadline = started + (first ? kReadHeaderTimeout : kReadTimeout);
    ec = co_await BeforeDeadline(http::async_read_header(socket, buffer, parser, kTransfer), timer, header_deadline);
    if (!ec && UnsupportedTransferCoding(parser.get())) ec = http::error::bad_transfer_encoding;
    if (!ec && !parser.is_done()) {
      ec = co_await BeforeDeadline(http::async_read(socket, buffer, parser, kTransfer), timer, started + kReadTimeout);
    }
    if (ec) {
      PanelResponse refusal;
      if (ec == http::error::header_limit) {
        refusal = Refusal(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
      } else if (ec == http::error::bad_transfer_encoding) {
        refusal = Refusal(http::status::not_implemented, "501 Not Implemented");
      } else if (ec == http::error::body_limit) {
        refusal = Refusal(http::status::payload_too_large, "413 Request Entity Too Large");
      } else if (ec != beast::error::timeout && ec != http::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::connection_reset) {
        refusal = Refusal(http::status::bad_request, "400 Bad Request");
      } else {
        break;
      }
      co_await BeforeDeadline(http::async_write(socket, refusal, kTransfer), timer, clock.Now() + kWriteTimeout);
      break;
    }
    PanelRequest request = parser.release();
    const bool keep_alive = request.keep_alive();
    PanelResponse response = co_await web->ServeHTTP(std::move(request), client);
    response.keep_alive(keep_alive);
    ec = co_await BeforeDeadline(http::async_write(socket, response, kTransfer), timer, clock.Now() + kWriteTimeout);
    if (ec || !keep_alive) break;
  }
  socket.shutdown(Tcp::socket::shutdown_send, ec);
}

bool Transient(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted;
}

}  // namespace

std::string PanelListenAddress(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Result<asio::ip::tcp::acceptor> ListenPanel(asio::any_io_executor executor, const std::string& host, int64_t port) {
  const std::string address = PanelListenAddress(host, port);
  auto failure = [&](const boost::system::error_code& ec) {
    return Error(ErrorCode::kUnavailable, "listen tcp " + address + ": " + ec.message());
  };
  if (port < 0 || port > 65535) return Error(ErrorCode::kInvalidArgument, "listen tcp " + address + ": geçersiz port");
  boost::system::error_code ec;
  Tcp::resolver resolver(executor);
  auto results =
      resolver.resolve(host, std::to_string(port), Tcp::resolver::passive | Tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return failure(ec ? ec : asio::error::host_not_found);
  // A host name with several addresses is served on one of them, IPv4 first.
  Tcp::endpoint endpoint = results.begin()->endpoint();
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      endpoint = entry.endpoint();
      break;
    }
  }
  Tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failure(ec);
  return acceptor;
}

asio::awaitable<Status> Serve(asio::ip::tcp::acceptor acceptor, Supervisor& sup, WorkerPool& password_checks,
                              asio::any_io_executor status_builder, const Clock& clock, std::function<void()> quit,
                              std::string setup_code_command) {
  auto web = std::make_shared<WebServer>(sup, password_checks, std::move(status_builder), clock, std::move(quit),
                                         std::move(setup_code_command));
  auto limits = std::make_shared<ConnectionLimits>();
  auto executor = co_await asio::this_coro::executor;
  Timer backoff(executor, clock);
  for (;;) {
    boost::system::error_code ec;
    Tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!Transient(ec)) co_return Error(ErrorCode::kUnavailable, "accept: " + ec.message());
      // Out of descriptors: give open connections a moment to finish.
      co_await backoff.Wait(std::chrono::milliseconds(100));
      continue;
    }
    const Tcp::endpoint remote = socket.remote_endpoint(ec);
    std::string client = ec ? std::string() : remote.address().to_string();
    std::unique_ptr<ConnectionLimits::Slot> slot = limits->Take(client);
    if (!slot) {
      socket.close(ec);
      continue;
    }
    SpawnDetached(executor, Connection(std::move(socket), std::move(client), web, clock, std::move(slot)),
                  "Panel bağlantısı");
  }
}

}  // namespace vigla
