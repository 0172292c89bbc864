#include "jobfiles/testing/scripted_ftps_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>

#include "jobfiles/testing/test_certificate.h"

namespace vigla::testing {
namespace {

int ListenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

std::unique_ptr<ServerTls> AcceptTls(int listener, SSL_CTX* ctx) {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  auto conn = std::make_unique<ServerTls>(fd, ssl);
  if (SSL_accept(ssl) != 1) return nullptr;
  return conn;
}

SSL_CTX* ServerContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  const TestCertificate& cert = ThrowAwayCertificate();
  BIO* cert_bio = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  X509* x509 = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  if (ctx == nullptr || SSL_CTX_use_certificate(ctx, x509) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    std::abort();
  }
  X509_free(x509);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  return ctx;
}

}  // namespace

ServerTls::~ServerTls() {
  if (ssl_ != nullptr) {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  if (fd_ >= 0) ::close(fd_);
}

bool ServerTls::Write(std::string_view data) {
  return data.empty() || SSL_write(ssl_, data.data(), static_cast<int>(data.size())) > 0;
}

std::string ServerTls::ReadLine() {
  for (;;) {
    size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    char buf[4096];
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return std::string();
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void ServerTls::WaitForPeerClose() {
  char buf[4096];
  while (SSL_read(ssl_, buf, sizeof buf) > 0) {
  }
}

void ServerTls::Drop() {
  SSL_free(ssl_);
  ssl_ = nullptr;
  ::close(fd_);
  fd_ = -1;
}

ScriptedSession::~ScriptedSession() {
  if (data_listener_ >= 0) ::close(data_listener_);
}

uint16_t ScriptedSession::ListenData() {
  uint16_t port = 0;
  data_listener_ = ListenLoopback(&port);
  return port;
}

std::unique_ptr<ServerTls> ScriptedSession::AcceptData() { return AcceptTls(data_listener_, ctx_); }

void ScriptedSession::ServeLogin() {
  Reply("220 ready");
  for (const char* reply : {"331 password", "230 in", "200 binary", "200 pbsz", "200 prot"}) {
    if (Command().empty()) return;
    Reply(reply);
  }
}

std::unique_ptr<ServerTls> ScriptedSession::ServeTransfer() {
  if (Command() != "PASV") return nullptr;
  uint16_t port = ListenData();
  Reply("227 Entering Passive Mode (10,0,0,9," + std::to_string(port / 256) + "," + std::to_string(port % 256) + ").");
  std::string command = Command();
  if (command.rfind("RETR ", 0) != 0 && command.rfind("NLST ", 0) != 0) return nullptr;
  Reply("150 sending");
  return AcceptData();
}

ScriptedFtpsServer::ScriptedFtpsServer(Script script) {
  // The script writes to clients that may have gone; that must not end the
  // test process.
  std::signal(SIGPIPE, SIG_IGN);
  ctx_ = ServerContext();
  listener_ = ListenLoopback(&port_);
  thread_ = std::thread([this, script = std::move(script)] {
    std::unique_ptr<ServerTls> control = AcceptTls(listener_, ctx_);
    if (!control) return;
    ScriptedSession session(ctx_, std::move(control));
    script(session);
  });
}

ScriptedFtpsServer::~ScriptedFtpsServer() {
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
  SSL_CTX_free(ctx_);
}

}  // namespace vigla::testing
