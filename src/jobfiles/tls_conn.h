#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "jobfiles/byte_reader.h"
#include "net/socket.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;

namespace vigla {

// TLS client settings for the connections to one printer: the printers'
// context (NewPrinterTlsContext, one for all of them), and the session of
// the latest handshake, offered to the next connection, so that an FTP data
// connection resumes its control connection's session, as the printers
// demand. Kept for as long as the printer is watched, it also lets a job's
// control connection resume the last job's session: no certificate to
// decode and no key exchange, which cost more than the rest of a small
// job's download. A server that no longer knows the session just makes a
// new one. Connections on several threads may share it.
class TlsClientConfig {
 public:
  static Result<std::shared_ptr<TlsClientConfig>> Create(std::string server_name);
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  SSL_CTX* Ctx() const { return ctx_.get(); }
  const std::string& ServerName() const { return server_name_; }
  // Offers the latest session, if there is one, for the connection to
  // resume.
  Status OfferSession(SSL* ssl) const EXCLUDES(mu_);

  // The context's callback for a new session: keeps it in the config of
  // the connection it came on.
  static int OnNewSession(SSL* ssl, SSL_SESSION* session);

 private:
  TlsClientConfig(std::shared_ptr<SSL_CTX> ctx, std::string server_name);

  const std::shared_ptr<SSL_CTX> ctx_;
  const std::string server_name_;
  mutable Mutex mu_;
  SSL_SESSION* session_ GUARDED_BY(mu_) = nullptr;
};

// A TLS client connection over a connected non-blocking socket. Every read
// and write waits at most until the deadline that is set for its direction;
// the handshake runs at the first read or write (or Handshake) under that
// operation's deadline. Not safe for use by two threads at once.
class TlsConn : public ByteReader {
 public:
  // Makes the connection; a TCP close that ends the stream between TLS
  // records counts as the end of the data when tolerate_missing_close is set
  // (FTP data connections are often closed without a TLS closure).
  // Deadlines are times of `clock`.
  static Result<std::unique_ptr<TlsConn>> Create(UniqueFd fd, std::shared_ptr<TlsClientConfig> config,
                                                 const Clock& clock, bool tolerate_missing_close);
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  void SetReadDeadline(SteadyTime t) { read_deadline_ = t; }
  void SetWriteDeadline(SteadyTime t) { write_deadline_ = t; }
  void SetDeadline(SteadyTime t) { read_deadline_ = write_deadline_ = t; }
  // Every later wait ends (kCancelled) soon after a stop is requested.
  void SetStop(std::stop_token stop) { stop_ = std::move(stop); }

  // Completes the handshake within the write deadline.
  Status Handshake();
  // Whether the handshake resumed an earlier session.
  bool Resumed() const;
  Result<size_t> Read(char* buf, size_t n) override;
  Status WriteAll(std::string_view data);
  // Sends a TLS closure without waiting for the peer's, then closes the
  // socket. Also done by the destructor.
  void Close();

 private:
  TlsConn(UniqueFd fd, std::shared_ptr<TlsClientConfig> config, const Clock& clock, SSL* ssl);
  // Runs one OpenSSL call until it completes, waiting on the socket as it asks.
  template <typename Op>
  Result<int> Drive(Op op, SteadyTime deadline, const char* what);

  UniqueFd fd_;
  std::shared_ptr<TlsClientConfig> config_;
  const Clock& clock_;
  SSL* ssl_;
  SteadyTime read_deadline_ = SteadyTime::max();
  SteadyTime write_deadline_ = SteadyTime::max();
  std::stop_token stop_;
  bool ended_ = false;   // the peer ended the stream
  bool broken_ = false;  // a fatal error: no more I/O, no closure alert
};

}  // namespace vigla
