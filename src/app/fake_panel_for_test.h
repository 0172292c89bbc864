/*
 * Serves HTTP connections one at a time on a background thread, so a test can point a client at
 * Port() and then check what arrived through Requests(). The socket is listening before the thread
 * starts, so clients can connect once the constructor returns. The destructor joins the thread
 * before closing the socket it polls.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace vigla {

// A listening socket on 127.0.0.1 that stands in for a running agent's panel:
// it records each HTTP request it receives and answers with a fixed status.
class FakePanel {
 public:
  explicit FakePanel(int status = 200) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    // The port was left at zero, so the system picked a free one; getsockname reads it back.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakePanel() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int Port() const { return port_; }
  std::vector<std::string> Requests() {
    MutexLock lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout lets the loop notice stop_ when no client connects.
      if (::poll(&p, 1, 20) != 1) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      std::string request;
      char buf[4096];
      pollfd c{conn, POLLIN, 0};
      // Stops at the blank line ending the headers, so a body is kept only as far as it arrived
      // with them.
      while (request.find("\r\n\r\n") == std::string::npos && ::poll(&c, 1, 1000) == 1) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      if (!request.empty()) {
        {
          MutexLock lock(mu_);
          // Recorded before the reply is written, so a client that has its answer finds its
          // request listed.
          requests_.push_back(request);
        }
        std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\n\r\n";
        ssize_t ignored = ::write(conn, reply.data(), reply.size());
        (void)ignored;
      }
      ::close(conn);
    }
  }

  const int status_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  Mutex mu_;
  std::vector<std::string> requests_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace vigla
