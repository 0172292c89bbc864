#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/status.h"
#include "jobfiles/byte_reader.h"
#include "jobfiles/tls_conn.h"

namespace vigla {

// How long each step of an FTPS session may take.
struct FtpsLimits {
  std::chrono::milliseconds dial{15000};           // TCP connection and TLS handshake together
  std::chrono::milliseconds reply{30000};          // all lines of one reply
  std::chrono::milliseconds command{30000};        // writing one command line
  std::chrono::milliseconds data_dial{15000};      // TCP connection of a data connection
  std::chrono::milliseconds data_life{240000};     // a data connection once its command was accepted
  std::chrono::milliseconds after_transfer{3000};  // the reply line that follows a transfer
};

// Where and how a printer's FTP server is reached.
struct FtpsOptions {
  uint16_t port = 990;
  FtpsLimits limits;
  // The clock the limits follow: the agent's, or a test's that moves them.
  const Clock* clock = &RealClock();
  // Ends a session's waits when requested: the agent is stopping.
  std::stop_token stop;
  // Where a download too large for memory waits in a file: the data
  // directory (DataPaths::dir), whose leftovers the agent clears at start.
  std::string scratch_dir;
  // The printer's TLS sessions, kept across sessions with it so that each
  // resumes the last (a watched printer's monitor keeps them); none: each
  // session starts afresh. Made for the host that the sessions dial.
  std::shared_ptr<TlsClientConfig> tls;
};

// True when text can stand in an FTP command line: a carriage return or line
// feed would end the line there and start another command.
bool IsSafeFtpArgument(std::string_view text);

// The data port a PASV reply names; a reply that is not "227" with six
// numbers is an error. The port is not checked against the port range.
Result<int> PasvPort(std::string_view reply);

// The size a transfer's opening reply gives, as in "150 Opening BINARY mode
// data connection for /cache/a.3mf (123 bytes)." None when it names none.
std::optional<uint64_t> ListedBytes(std::string_view reply);

// The result of one passive-mode transfer. A command the server refused
// (a missing file, for one) gives started false and no error.
struct StreamResult {
  bool started = false;
  Status error;
};

// The minimal client for a Bambu Lab printer's FTP server: implicit TLS from
// the first byte, one control connection, passive-mode transfers over TLS
// data connections that go to the control connection's host and resume its
// TLS session. Belongs to one thread; every call waits at most as long as its
// limit. The control connection is closed when the object ends (or by Close);
// no QUIT is sent.
class FtpsConn {
 public:
  // Reads one transfer's data; listed_bytes is the size the server's opening
  // reply gave, when it gave one.
  using Consumer = std::function<Status(ByteReader& data, std::optional<uint64_t> listed_bytes)>;

  FtpsConn(FtpsConn&&) = default;
  FtpsConn& operator=(FtpsConn&&) = default;

  const FtpsOptions& Options() const { return options_; }
  // Whether the control connection resumed an earlier session of the
  // printer's (FtpsOptions::tls).
  bool ResumedTls() const { return c_->Resumed(); }

  // Reads one reply and returns its last line (the code is its first three
  // characters).
  Result<std::string> Reply();
  // Sends one command line and returns its reply as reply() does. A line
  // holding a carriage return or line feed is refused without being sent.
  Result<std::string> Cmd(std::string_view line);
  // Logs in as "bblp" with the access code as password; then switches to
  // binary type and protected data connections.
  Status Login(std::string_view access_code);
  // Runs one passive-mode transfer for the command ("RETR /x", "NLST /")
  // and hands the data connection to the consumer, which returns an error or
  // none; started is true when the consumer ran. The error is then the
  // consumer's, or, when the server did not follow the data with its
  // completion reply (226 or 250) within the limit, "aktarım tamamlanmadı":
  // the data may have been cut short. A broken data connection (kNetwork)
  // followed by the completion reply counts as a whole transfer; the data
  // deadline (kTimeout) never does.
  StreamResult Stream(std::string_view command, const Consumer& consumer);
  // stream() into memory. Empty data and no error when the server refused
  // the command or sent nothing. A transfer that stream() fails is an error,
  // whatever arrived before it. More than max_bytes is an error.
  Result<std::string> Transfer(std::string_view command, size_t max_bytes);

  void Close();

 private:
  friend Result<FtpsConn> FtpsDial(const std::string& host, const FtpsOptions& options);
  FtpsConn(std::string host, FtpsOptions options, std::shared_ptr<TlsClientConfig> cfg, std::unique_ptr<TlsConn> c);
  // One line up to and including its line feed, read through the buffer
  // within the control connection's read deadline.
  Result<std::string> ReadLine();

  std::string host_;
  FtpsOptions options_;
  std::shared_ptr<TlsClientConfig> cfg_;
  std::unique_ptr<TlsConn> c_;
  std::unique_ptr<std::array<char, 4096>> r_;
  size_t r_begin_ = 0;
  size_t r_end_ = 0;
};

// Connects to the printer's FTP port, completes the TLS handshake and reads
// the greeting (any reply counts).
Result<FtpsConn> FtpsDial(const std::string& host, const FtpsOptions& options = {});

}  // namespace vigla
