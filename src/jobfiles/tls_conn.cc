#include "jobfiles/tls_conn.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "net/socket_bio.h"
#include "net/tls_context.h"

namespace vigla {
namespace {

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// One context serves every printer's FTP connections: making a context
// costs more than a job's whole handshake. Each connection finds its
// printer's config, which keeps the sessions, through its app data.
const Result<std::shared_ptr<SSL_CTX>>& FtpsTlsContext() {
  static const Result<std::shared_ptr<SSL_CTX>> kContext = [] {
    Result<std::shared_ptr<SSL_CTX>> made = NewPrinterTlsContext();
    if (made) {
      SSL_CTX_set_session_cache_mode(made->get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      SSL_CTX_sess_set_new_cb(made->get(), &TlsClientConfig::OnNewSession);
    }
    return made;
  }();
  return kContext;
}

}  // namespace

TlsClientConfig::TlsClientConfig(std::shared_ptr<SSL_CTX> ctx, std::string server_name)
    : ctx_(std::move(ctx)), server_name_(std::move(server_name)) {}

TlsClientConfig::~TlsClientConfig() {
  MutexLock lock(mu_);
  SSL_SESSION_free(session_);
}

Result<std::shared_ptr<TlsClientConfig>> TlsClientConfig::Create(std::string server_name) {
  const Result<std::shared_ptr<SSL_CTX>>& ctx = FtpsTlsContext();
  if (!ctx) return ctx.error();
  return std::shared_ptr<TlsClientConfig>(new TlsClientConfig(*ctx, std::move(server_name)));
}

int TlsClientConfig::OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* config = static_cast<TlsClientConfig*>(SSL_get_app_data(ssl));
  MutexLock lock(config->mu_);
  SSL_SESSION_free(config->session_);
  config->session_ = session;
  return 1;  // the reference now belongs to the config
}

Status TlsClientConfig::OfferSession(SSL* ssl) const {
  MutexLock lock(mu_);
  // The connection takes a reference of its own.
  if (session_ != nullptr && SSL_set_session(ssl, session_) != 1) {
    return Error(ErrorCode::kInternal, "TLS: " + TlsErrorText());
  }
  return Status::Ok();
}

TlsConn::TlsConn(UniqueFd fd, std::shared_ptr<TlsClientConfig> config, const Clock& clock, SSL* ssl)
    : fd_(std::move(fd)), config_(std::move(config)), clock_(clock), ssl_(ssl) {}

TlsConn::~TlsConn() { Close(); }

Result<std::unique_ptr<TlsConn>> TlsConn::Create(UniqueFd fd, std::shared_ptr<TlsClientConfig> config,
                                                 const Clock& clock, bool tolerate_missing_close) {
  SSL* ssl = SSL_new(config->Ctx());
  if (ssl == nullptr) return Error(ErrorCode::kInternal, "TLS: " + TlsErrorText());
  std::unique_ptr<TlsConn> conn(new TlsConn(std::move(fd), config, clock, ssl));
  BIO* bio = NewSocketBio(conn->fd_.Get());
  if (bio == nullptr) return Error(ErrorCode::kInternal, "TLS: " + TlsErrorText());
  SSL_set_bio(ssl, bio, bio);
  SSL_set_app_data(ssl, config.get());  // for OnNewSession
  SSL_set_connect_state(ssl);
  // Server names are host names; an address is not sent as one.
  if (!IsIpLiteral(config->ServerName()) && SSL_set_tlsext_host_name(ssl, config->ServerName().c_str()) != 1) {
    return Error(ErrorCode::kInternal, "TLS: " + TlsErrorText());
  }
  if (Status s = config->OfferSession(ssl); !s.ok()) return s;
  if (tolerate_missing_close) SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Fewer, larger socket reads while a file streams in.
  SSL_set_read_ahead(ssl, 1);
  return conn;
}

template <typename Op>
Result<int> TlsConn::Drive(Op op, SteadyTime deadline, const char* what) {
  if (ssl_ == nullptr || broken_) return Error(ErrorCode::kNetwork, fmt::format("{}: bağlantı kapalı", what));
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int rc = op();
    if (rc > 0) return rc;
    int err = SSL_get_error(ssl_, rc);
    Status wait;
    switch (err) {
      case SSL_ERROR_WANT_READ:
        wait = WaitForSocket(fd_.Get(), POLLIN, clock_, deadline, stop_);
        break;
      case SSL_ERROR_WANT_WRITE:
        wait = WaitForSocket(fd_.Get(), POLLOUT, clock_, deadline, stop_);
        break;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      case SSL_ERROR_SYSCALL:
        broken_ = true;
        return Error(ErrorCode::kNetwork,
                     fmt::format("{}: {}", what, errno != 0 ? std::strerror(errno) : "bağlantı koptu"));
      default:
        broken_ = true;
        return Error(ErrorCode::kProtocol, fmt::format("{}: TLS: {}", what, TlsErrorText()));
    }
    if (!wait.ok()) return Error(wait.code(), fmt::format("{}: {}", what, wait.message()));
  }
}

Status TlsConn::Handshake() {
  Result<int> rc = Drive([&] { return SSL_do_handshake(ssl_); }, write_deadline_, "TLS el sıkışması");
  if (!rc) return rc.error();
  if (*rc == 0) return Error(ErrorCode::kNetwork, "TLS el sıkışması: bağlantı kapandı");
  return Status::Ok();
}

bool TlsConn::Resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

Result<size_t> TlsConn::Read(char* buf, size_t n) {
  if (ended_) return size_t{0};
  int want = n > INT_MAX ? INT_MAX : static_cast<int>(n);
  Result<int> rc = Drive([&] { return SSL_read(ssl_, buf, want); }, read_deadline_, "okuma");
  if (!rc) return rc.error();
  if (*rc == 0) ended_ = true;
  return static_cast<size_t>(*rc);
}

Status TlsConn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    int chunk = data.size() > INT_MAX ? INT_MAX : static_cast<int>(data.size());
    Result<int> rc = Drive([&] { return SSL_write(ssl_, data.data(), chunk); }, write_deadline_, "yazma");
    if (!rc) return rc.error();
    if (*rc == 0) return Error(ErrorCode::kNetwork, "yazma: bağlantı kapandı");
    data.remove_prefix(static_cast<size_t>(*rc));
  }
  return Status::Ok();
}

void TlsConn::Close() {
  if (ssl_ == nullptr) return;
  // One attempt, no waiting: a peer that never answers the closure must not
  // hold the connection open.
  if (!broken_ && SSL_is_init_finished(ssl_)) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
  }
  ERR_clear_error();
  SSL_free(ssl_);
  ssl_ = nullptr;
  fd_.Reset();
}

}  // namespace vigla
