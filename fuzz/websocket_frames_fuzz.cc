// The bytes a Creality "printer" sends after the WebSocket opening
// handshake, raw: frames of any kind, length, masking and fragmentation,
// cut anywhere. The agent's WebSocket client reads them with the monitor's
// message limit until the printer closes the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/event_loop.h"
#include "base/testing/fake_clock.h"
#include "monitors/creality/websocket_client.h"

namespace {

using namespace vigla;

constexpr size_t kReadLimit = 8u << 20;

struct Fixture {
  Fixture() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
      std::abort();
    }
    port = ntohs(at.sin_port);
  }

  FakeClock clock;  // never moved: no deadline ends a read
  EventLoop loop{1};
  int listener = -1;
  uint16_t port = 0;
};

// The printer's side of the opening handshake: the client's request is
// answered with the accept key its own key calls for.
bool AcceptHandshake(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    request.append(buf, static_cast<size_t>(n));
  }
  const std::string field = "Sec-WebSocket-Key: ";
  const size_t at = request.find(field);
  if (at == std::string::npos) return false;
  const size_t end = request.find("\r\n", at);
  const std::string key = request.substr(at + field.size(), end - at - field.size());
  const std::string salted = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(salted.data()), salted.size(), digest);
  const std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "\r\n\r\n";
  return ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  auto client = std::make_shared<WebSocketClient>(f->loop.Executor(), f->clock);
  std::promise<void> done;
  asio::co_spawn(
      f->loop.Executor(),
      [](std::shared_ptr<WebSocketClient> ws, uint16_t port) -> asio::awaitable<void> {
        if (!(co_await ws->Dial("127.0.0.1", port, std::chrono::seconds(30))).ok()) co_return;
        ws->SetReadLimit(kReadLimit);
        for (;;) {
          Result<WebSocketClient::Message> message = co_await ws->Read();
          if (!message) break;
          if (message->data.size() > kReadLimit) std::abort();
        }
        ws->Close();
      }(client, f->port),
      [&done](std::exception_ptr) { done.set_value(); });
  int fd = -1;
  // libFuzzer's alarm for slow inputs interrupts the wait.
  while ((fd = ::accept4(f->listener, nullptr, nullptr, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (fd < 0) std::abort();
  if (AcceptHandshake(fd)) {
    (void)::send(fd, data, size, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  }
  // The client answers pings and closes; what it writes is not looked at.
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  ::close(fd);
  done.get_future().wait();
  return 0;
}
