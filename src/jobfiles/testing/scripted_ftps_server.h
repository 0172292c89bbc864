#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace vigla::testing {

// The server side of one TLS connection, with blocking I/O (each read gives
// up after 20 s so a broken test cannot hang).
class ServerTls {
 public:
  ServerTls(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~ServerTls();
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;

  bool Write(std::string_view data);
  // One line without its line ending; empty at the end of the stream.
  std::string ReadLine();
  // Blocks until the client closes the connection.
  void WaitForPeerClose();
  // Closes the TCP connection without a TLS closure.
  void Drop();

 private:
  int fd_;
  SSL* ssl_;
  std::string pending_;
};

// One client's session with the scripted server.
class ScriptedSession {
 public:
  explicit ScriptedSession(SSL_CTX* ctx, std::unique_ptr<ServerTls> control)
      : ctx_(ctx), control_(std::move(control)) {}
  ~ScriptedSession();

  ServerTls& Control() { return *control_; }
  void Reply(std::string_view line) { control_->Write(std::string(line) + "\r\n"); }
  std::string Command() { return control_->ReadLine(); }
  // Opens a data listener on loopback and returns its port.
  uint16_t ListenData();
  // Accepts the data connection and completes the TLS handshake.
  std::unique_ptr<ServerTls> AcceptData();

  // Greets and accepts any login, as a printer does for the right code.
  void ServeLogin();
  // Answers PASV (naming another address) and the transfer command, and
  // returns the accepted data connection, or null when the client went
  // another way.
  std::unique_ptr<ServerTls> ServeTransfer();

 private:
  SSL_CTX* ctx_;
  std::unique_ptr<ServerTls> control_;
  int data_listener_ = -1;
};

// An FTP server over implicit TLS that does exactly what its script says,
// for the faults a real server does not produce on demand (stalls, closes
// without TLS closure, odd replies). It serves the first client that
// connects; the destructor waits for the script to end.
class ScriptedFtpsServer {
 public:
  using Script = std::function<void(ScriptedSession&)>;
  explicit ScriptedFtpsServer(Script script);
  ~ScriptedFtpsServer();
  ScriptedFtpsServer(const ScriptedFtpsServer&) = delete;
  ScriptedFtpsServer& operator=(const ScriptedFtpsServer&) = delete;

  uint16_t Port() const { return port_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace vigla::testing
