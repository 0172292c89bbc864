#include "monitors/creality/websocket_client.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <vector>

#include "base/event_loop.h"

namespace vigla {

namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// A steady stream has one or two messages in flight.
constexpr size_t kSpareStrings = 4;

// "host:port" as the Host header wants it, with an IPv6 literal in brackets.
std::string HostHeader(const std::string& host, uint16_t port) {
  error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  std::string name = !ec && address.is_v6() ? "[" + host + "]" : host;
  return name + ":" + std::to_string(port);
}

}  // namespace

WebSocketClient::WebSocketClient(asio::any_io_executor executor, const Clock& clock)
    : executor_(executor), ws_(executor), resolver_(executor), deadline_(executor, clock) {
  // The peer gets one frame per message.
  ws_.auto_fragment(false);
  ws_.text(true);
  // A client masks what it sends through a buffer it keeps for the life of
  // the connection (4 KiB unless told); our requests are tens of bytes, and
  // a longer message simply goes out in several steps.
  ws_.write_buffer_bytes(kWriteBufferBytes);
}

void WebSocketClient::SetReadLimit(size_t bytes) { ws_.read_message_max(bytes); }

asio::awaitable<Status> WebSocketClient::Dial(std::string host, uint16_t port, std::chrono::nanoseconds deadline) {
  const std::string where = HostHeader(host, port);
  dialing_ = true;
  SpawnDetached(executor_, WatchDeadline(shared_from_this(), deadline), "WebSocket bağlantı süresi");
  Status status = co_await ConnectAndHandshake(std::move(host), port);
  dialing_ = false;
  deadline_.Cancel();
  if (!status.ok() && timed_out_) {
    status = Error(ErrorCode::kTimeout, "ws://" + where + ": bağlantı süresi doldu");
  } else if (!status.ok()) {
    status = Error(status.code(), "ws://" + where + ": " + status.message());
  }
  co_return status;
}

asio::awaitable<void> WebSocketClient::WatchDeadline(std::shared_ptr<WebSocketClient> /*keep_alive*/,
                                                     std::chrono::nanoseconds deadline) {
  // The dial may already be over when this starts; its Cancel then found no
  // wait to end, so the flag is what tells.
  if (!dialing_) co_return;
  const bool expired = co_await deadline_.Wait(deadline);
  if (expired && dialing_) {
    timed_out_ = true;
    Close();
  }
}

asio::awaitable<Status> WebSocketClient::ConnectAndHandshake(std::string host, uint16_t port) {
  error_code ec;
  std::vector<asio::ip::tcp::endpoint> endpoints;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(address, port);
  } else {
    // A printer entered by name: only then is the resolver (and the one
    // thread asio keeps for it) involved.
    auto results =
        co_await resolver_.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error(ErrorCode::kNetwork, ec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  if (closed_) co_return Error(ErrorCode::kCancelled, "bağlantı kapatıldı");

  co_await beast::get_lowest_layer(ws_).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::connection_refused) co_return Error(ErrorCode::kUnavailable, ec.message());
  if (ec) co_return Error(ErrorCode::kNetwork, ec.message());
  co_await ws_.async_handshake(HostHeader(host, port), "/", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(ErrorCode::kProtocol, ec.message());
  co_return Status::Ok();
}

asio::awaitable<Result<WebSocketClient::Message>> WebSocketClient::Read() {
  buffer_.clear();
  error_code ec;
  co_await ws_.async_read(buffer_, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(ErrorCode::kNetwork, ec.message());
  const auto data = buffer_.data();
  co_return Message{std::string_view(static_cast<const char*>(data.data()), data.size()), ws_.got_text()};
}

void WebSocketClient::DropBuffer() { buffer_ = beast::flat_buffer(); }

void WebSocketClient::WriteText(std::string_view text) {
  if (closed_ || outbox_.size() > kMaxQueuedWrites) return;
  if (spare_.empty()) {
    outbox_.emplace_back(text);
  } else {
    outbox_.push_back(std::move(spare_.back()));
    spare_.pop_back();
    outbox_.back().assign(text);
  }
  if (!writing_) WriteFront();
}

// Each write's completion starts the next one, without a coroutine of its
// own: a printer's heart-beat answers and polls are that many small writes.
void WebSocketClient::WriteFront() {
  writing_ = true;
  // The front stays in place while later messages are queued behind it:
  // deque growth at the back moves no element.
  ws_.async_write(asio::buffer(outbox_.front()), [self = shared_from_this()](error_code ec, size_t) {
    if (ec || self->closed_) {
      self->outbox_.clear();
      self->writing_ = false;
      return;
    }
    if (self->spare_.size() < kSpareStrings) self->spare_.push_back(std::move(self->outbox_.front()));
    self->outbox_.pop_front();
    if (self->outbox_.empty()) {
      self->writing_ = false;
    } else {
      self->WriteFront();
    }
  });
}

void WebSocketClient::Close() {
  if (closed_) return;
  closed_ = true;
  resolver_.cancel();
  beast::get_lowest_layer(ws_).close();
}

}  // namespace vigla
