#include "panel/http_server.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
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
constexpr size_t kMaxHeaderBytes = ConnectionLimits::kHeaderBytes;
// A browser sends about twenty; each field costs the parser an allocation
// of its own, far more than the bytes of an empty one.
constexpr size_t kMaxHeaderFields = 64;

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
asio::awaitable<Transfer> TransferBefore(asio::awaitable<Transfer> transfer, Timer& timer, SteadyTime deadline) {
  auto outcome = co_await (std::move(transfer) || timer.WaitUntil(deadline));
  if (outcome.index() == 1) co_return Transfer{beast::error::timeout, 0};
  co_return std::get<0>(outcome);
}

asio::awaitable<boost::system::error_code> BeforeDeadline(asio::awaitable<Transfer> transfer, Timer& timer,
                                                          SteadyTime deadline) {
  co_return std::get<0>(co_await TransferBefore(std::move(transfer), timer, deadline));
}

// Reads until the buffer holds a whole request header, which is refused
// (header_limit) when it has more bytes or fields than the caps: the parser
// then only ever sees a header within them.
asio::awaitable<boost::system::error_code> ReadHeaderBytes(Tcp::socket& socket, beast::flat_buffer& buffer,
                                                           Timer& timer, SteadyTime deadline) {
  for (;;) {
    const std::string_view held(static_cast<const char*>(buffer.cdata().data()), buffer.size());
    const size_t end = held.find("\r\n\r\n");
    const std::string_view header = held.substr(0, end);
    size_t fields = 0;
    for (size_t at = header.find("\r\n"); at != std::string_view::npos; at = header.find("\r\n", at + 2)) ++fields;
    if (fields > kMaxHeaderFields) co_return http::error::header_limit;
    if (end != std::string_view::npos) co_return boost::system::error_code();
    if (held.size() >= kMaxHeaderBytes) co_return http::error::header_limit;
    auto [ec, n] = co_await TransferBefore(
        socket.async_read_some(buffer.prepare(kMaxHeaderBytes - held.size()), kTransfer), timer, deadline);
    buffer.commit(n);
    if (ec) co_return ec;
  }
}

// What the connection answers, or nothing, when reading a request failed.
std::optional<PanelResponse> RefusalFor(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) {
    return Refusal(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
  }
  if (ec == http::error::bad_transfer_encoding) return Refusal(http::status::not_implemented, "501 Not Implemented");
  if (ec == http::error::body_limit) {
    return Refusal(http::status::payload_too_large, "413 Request Entity Too Large");
  }
  if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
      ec == asio::error::bad_descriptor) {
    return std::nullopt;
  }
  return Refusal(http::status::bad_request, "400 Bad Request");
}

// The bytes a body takes while it is read: in the connection's buffer and
// then in the request.
size_t BodyReservation(const http::request_parser<http::string_body>& parser, uint64_t limit) {
  if (parser.chunked()) return 2 * limit;
  return 2 * parser.content_length().value_or(0);
}

// Each connection shares the handler record, so that one still being served
// when the accept loop ends (and the record with it) never outlives it.
// The slot is given back when the connection ends.
asio::awaitable<void> Connection(std::shared_ptr<Tcp::socket> socket_ptr, std::string client,
                                 std::shared_ptr<WebServer> web, const Clock& clock,
                                 std::unique_ptr<ConnectionLimits::Slot> slot) {
  Tcp::socket& socket = *socket_ptr;
  boost::system::error_code ec;
  Timer timer(socket.get_executor(), clock);
  // Never more than a header and the largest body.
  beast::flat_buffer buffer(kMaxHeaderBytes + kMaxJsonBody);
  for (bool first = true;; first = false) {
    slot->SetEvictable(true);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxJsonBody);
    const SteadyTime started = clock.Now();
    // A kept-alive connection may sit idle for the read timeout; the header
    // of a new connection's first request must come sooner.
    const SteadyTime header_deadline = started + (first ? kReadHeaderTimeout : kReadTimeout);
    ec = co_await ReadHeaderBytes(socket, buffer, timer, header_deadline);
    if (!ec) {
      ec = co_await BeforeDeadline(http::async_read_header(socket, buffer, parser, kTransfer), timer, header_deadline);
    }
    if (!ec && UnsupportedTransferCoding(parser.get())) ec = http::error::bad_transfer_encoding;
    std::optional<PanelResponse> refusal;
    if (!ec) {
      const uint64_t limit = WebServer::BodyLimit(parser.get());
      if (parser.content_length().value_or(0) > limit) ec = http::error::body_limit;
      parser.body_limit(limit);
      // The owner's requests are never the ones that make room.
      if (web->Authed(parser.get())) slot->SetEvictable(false);
      if (!ec && !slot->ReserveBody(BodyReservation(parser, limit))) {
        refusal = Refusal(http::status::service_unavailable, "503 Service Unavailable");
      }
    }
    if (!ec && !refusal && !parser.is_done()) {
      ec = co_await BeforeDeadline(http::async_read(socket, buffer, parser, kTransfer), timer, started + kReadTimeout);
    }
    if (ec) refusal = RefusalFor(ec);
    if (ec || refusal) {
      if (refusal) {
        co_await BeforeDeadline(http::async_write(socket, *refusal, kTransfer), timer, clock.Now() + kWriteTimeout);
      }
      break;
    }
    slot->SetEvictable(false);
    PanelRequest request = parser.release();
    const bool keep_alive = request.keep_alive();
    PanelResponse response = co_await web->ServeHTTP(std::move(request), client);
    response.keep_alive(keep_alive);
    ec = co_await BeforeDeadline(http::async_write(socket, response, kTransfer), timer, clock.Now() + kWriteTimeout);
    slot->ReleaseBody();
    // An idle connection keeps no more than the next request's first bytes.
    buffer.shrink_to_fit();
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
                              SetupCodeHelp setup_code_help) {
  auto web = std::make_shared<WebServer>(sup, password_checks, std::move(status_builder), clock, std::move(quit),
                                         std::move(setup_code_help));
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
    auto shared = std::make_shared<Tcp::socket>(std::move(socket));
    std::unique_ptr<ConnectionLimits::Slot> slot = limits->Take(client, [weak = std::weak_ptr<Tcp::socket>(shared)] {
      // Its reads end at once; the connection then closes.
      boost::system::error_code ignored;
      if (auto evicted = weak.lock()) evicted->close(ignored);
    });
    if (!slot) {
      shared->close(ec);
      continue;
    }
    SpawnDetached(executor, Connection(std::move(shared), std::move(client), web, clock, std::move(slot)),
                  "Panel bağlantısı");
  }
}

}  // namespace vigla
