#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.h"
#include "base/clock.h"
#include "base/status.h"
#include "base/timer.h"

namespace vigla {

// One client WebSocket connection, as a printer monitor uses it. Every
// operation, and every coroutine that awaits one, runs on the executor given
// at construction (a strand when the loop has more than one thread).
//
// Create it with std::make_shared: queued writes keep it alive until they end.
class WebSocketClient : public std::enable_shared_from_this<WebSocketClient> {
 public:
  // One whole message; its data stays valid until the next Read or
  // DropBuffer.
  struct Message {
    std::string_view data;
    bool text = true;
  };

  // At most this many outgoing messages wait behind the one being written;
  // more are dropped. A peer that takes none of them is lost anyway, and its
  // read side will tell.
  static constexpr size_t kMaxQueuedWrites = 64;
  static constexpr size_t kWriteBufferBytes = 256;

  WebSocketClient(asio::any_io_executor executor, const Clock& clock);
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Connects to ws://host:port/ and performs the opening handshake, with no
  // subprotocol and no headers beyond the handshake's own. The whole dial
  // ends with an error once `deadline` has passed on the clock (kTimeout);
  // kUnavailable when nothing listens at the port, kProtocol when what
  // answers is no WebSocket.
  asio::awaitable<Status> Dial(std::string host, uint16_t port, std::chrono::nanoseconds deadline);

  // Incoming messages longer than this make Read fail.
  void SetReadLimit(size_t bytes);

  // One whole message with its kind, in a buffer that the next message
  // reuses: the steady stream of small messages allocates nothing.
  asio::awaitable<Result<Message>> Read();
  // Gives the read buffer back, after a large message that the steady
  // stream will not need room for again.
  void DropBuffer();

  // Queues one whole text message; messages go out one after another, never
  // interleaved, whichever coroutine wrote them. Failures are dropped: a
  // broken connection shows in Read.
  void WriteText(std::string_view text);

  // Closes the socket at once, without a closing handshake. A dial, read or
  // write in progress ends with an error. Idempotent.
  void Close();

 private:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream, /*deflateSupported=*/false>;

  asio::awaitable<Status> ConnectAndHandshake(std::string host, uint16_t port);
  asio::awaitable<void> WatchDeadline(std::shared_ptr<WebSocketClient> self, std::chrono::nanoseconds deadline);
  void WriteFront();

  asio::any_io_executor executor_;
  Stream ws_;
  boost::beast::flat_buffer buffer_;
  asio::ip::tcp::resolver resolver_;
  Timer deadline_;
  bool dialing_ = false;
  bool closed_ = false;
  bool timed_out_ = false;
  bool writing_ = false;
  std::deque<std::string> outbox_;
  // Strings of messages sent, kept for the next ones: a printer's polls and
  // heart-beat answers are a steady stream of small writes.
  std::vector<std::string> spare_;
};

}  // namespace vigla
