#pragma once

#include <sys/types.h>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace vigla::testing {

struct VsftpdConfig {
  std::string access_code = "31415926";
  // Where the server listens; port 0 picks a free one. A printer farm gives
  // each printer its own loopback address and the printers' port 990.
  std::string listen_address = "127.0.0.1";
  uint16_t port = 0;
  // The address the server names in its PASV replies; empty for its own.
  std::string pasv_address;
  // Lines of a multi-line greeting ("220-" each, then "220 ").
  std::vector<std::string> banner;
  // Caps the speed of each transfer, as a printer on a weak wireless link
  // sends; 0 for no cap.
  int max_bytes_per_second = 0;
};

// The access code of the printers that the job-file tests talk to.
inline constexpr char kAccessCode[] = "27182818";

// The usual set-up, with this access code.
VsftpdConfig WithAccessCode(std::string access_code);

// vsftpd on a loopback port, set up the way Bambu Lab printers serve
// their storage: implicit TLS, TLS session reuse required on data
// connections, user "bblp" with the access code as password, files under a
// temporary root. The user is virtual (pam_pwdfile with a password file in
// the temporary directory, mapped to the "ftp" account that the vsftpd
// package creates); the PAM service file this needs is written to /etc/pam.d
// for the server's life and removed with it (or by the next start in any
// process, when the process that wrote it was killed). The server dies with
// the process that started it.
class VsftpdServer {
 public:
  static Result<std::unique_ptr<VsftpdServer>> Start(const VsftpdConfig& config = {});
  ~VsftpdServer();
  VsftpdServer(const VsftpdServer&) = delete;
  VsftpdServer& operator=(const VsftpdServer&) = delete;

  uint16_t Port() const { return port_; }
  // The local directory served as "/".
  std::string Root() const { return dir_ + "/root"; }
  // Writes a file the server can read; path is as the client names it
  // ("/cache/Benchy.3mf"). Missing directories are made.
  Status PutFile(const std::string& path, std::string_view data) const;
  // The commands the server received so far, in order ("RETR /x"); passwords
  // show as "PASS <password>".
  std::vector<std::string> Commands() const;

 private:
  VsftpdServer() = default;
  Status Launch(const VsftpdConfig& config);

  std::string dir_;
  std::string pam_service_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vigla::testing
