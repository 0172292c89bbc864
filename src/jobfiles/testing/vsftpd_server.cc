/*
 * Runs a real vsftpd process for tests and manages what it needs on disk. Start checks the
 * prerequisites, fills a temporary directory with certificate, password file and banner, adds a
 * PAM service, then has Launch write the configuration, fork the server and poll until it accepts
 * connections. The members dir_, pam_service_ and pid_ are set along the way, and the destructor
 * releases what they name, which is also how a failed Start cleans up. PutFile and Commands work
 * through the same directory: one adds files under the served root, the other reads the server's
 * log.
 */
#include "jobfiles/testing/vsftpd_server.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <glob.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/testing/child_process.h"
#include "jobfiles/testing/test_certificate.h"

namespace vigla::testing {
namespace {

constexpr const char* kVsftpd = "/usr/sbin/vsftpd";

// Creates or replaces a file. The mode given to open is reduced by the umask, so fchmod sets it
// again exactly; the server's "ftp" side could otherwise be shut out of a 0644 file.
Status WriteText(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error(ErrorCode::kIo, fmt::format("{}: {}", path, std::strerror(errno)));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written: the same bytes are tried again.
      if (errno == EINTR) continue;
      ::close(fd);
      return Error(ErrorCode::kIo, fmt::format("{}: {}", path, std::strerror(errno)));
    }
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::fchmod(fd, mode);
  ::close(fd);
  return Status::Ok();
}

// Probes for a listener by connecting and closing at once. The address must be an IPv4 literal: a
// host name fails in inet_pton and gives false.
bool Accepts(const std::string& address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  bool ok = ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) == 1 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The wildcard stands for the architecture's library directory, such as x86_64-linux-gnu. The
// second place is searched only when the first has no match.
bool HasPamPwdfile() {
  glob_t found{};
  bool any = ::glob("/lib/*/security/pam_pwdfile.so", 0, nullptr, &found) == 0 ||
             ::glob("/usr/lib/*/security/pam_pwdfile.so", 0, nullptr, &found) == 0;
  ::globfree(&found);
  return any;
}

// Hashes for the pwdfile; "$6$" selects SHA-512 crypt and the text after it is the salt. crypt_r
// reports failure as null or as a string that begins with '*', so a result without a leading '$'
// becomes the empty string, which Start treats as an error.
std::string PasswordHash(const std::string& password) {
  crypt_data data{};
  const char* hash = ::crypt_r(password.c_str(), "$6$viglatest$", &data);
  return hash != nullptr && hash[0] == '$' ? hash : "";
}

// Makes each directory of `below` ("/root/cache") under `base`, readable by
// everyone whatever the umask: the server's unprivileged side runs as "ftp".
Status MakeReadableDirs(const std::string& base, const std::string& below) {
  std::string path = base;
  // For "/root/cache" the first round takes "/root" (0 to 5) and the second "/cache" (5 to 11).
  // Searching from at + 1 skips the slash that begins the current part.
  for (size_t at = 0; at < below.size();) {
    size_t end = below.find('/', at + 1);
    if (end == std::string::npos) end = below.size();
    path += below.substr(at, end - at);
    if (Status s = MakeDirs(path, 0755); !s.ok()) return s;
    ::chmod(path.c_str(), 0755);
    at = end;
  }
  return Status::Ok();
}

// PAM service files of servers whose process was killed before it could
// remove them: their names carry the pid of that process.
void RemoveStalePamServices() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/etc/pam.d", ec)) {
    const std::string name = entry.path().filename().string();
    int pid = 0;
    // Names of another form, and pids that are not positive, are skipped: kill with 0 or a
    // negative pid would address process groups rather than one process.
    if (std::sscanf(name.c_str(), "vigla-ftps-test-%d-", &pid) != 1 || pid <= 0) continue;
    // Signal 0 only tests whether the process exists. ESRCH alone proves it gone; a failure such
    // as EPERM means it lives under another user, and its file stays.
    if (::kill(pid, 0) != 0 && errno == ESRCH) std::filesystem::remove(entry.path(), ec);
  }
}

// Builds the text of vsftpd.conf. Logins are mapped to the guest "ftp" and confined to {dir}/root.
// background=NO keeps the listener in the process that Launch forked, so pid_ remains the one to
// wait for, and log_ftp_protocol=YES writes the lines that Commands parses.
std::string Config(const std::string& dir, const std::string& pam_service, uint16_t port, const VsftpdConfig& config) {
  std::string text = fmt::format(
      "listen=YES\nlisten_ipv6=NO\nlisten_address={address}\nlisten_port={port}\nbackground=NO\n"
      "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=NO\n"
      "guest_enable=YES\nguest_username=ftp\nlocal_root={dir}/root\n"
      "chroot_local_user=YES\nallow_writeable_chroot=YES\nsecure_chroot_dir={dir}/empty\n"
      "pam_service_name={pam}\ndelay_failed_login=0\n"
      "ssl_enable=YES\nimplicit_ssl=YES\nrsa_cert_file={dir}/cert.pem\nrsa_private_key_file={dir}/key.pem\n"
      "require_ssl_reuse=YES\nforce_local_logins_ssl=YES\nforce_local_data_ssl=YES\n"
      "ssl_ciphers=HIGH\n"
      "pasv_enable=YES\nseccomp_sandbox=NO\nisolate_network=NO\n"
      "xferlog_enable=YES\nlog_ftp_protocol=YES\nvsftpd_log_file={dir}/vsftpd.log\n",
      fmt::arg("address", config.listen_address), fmt::arg("port", port), fmt::arg("dir", dir),
      fmt::arg("pam", pam_service));
  if (!config.pasv_address.empty()) text += "pasv_address=" + config.pasv_address + "\n";
  if (!config.banner.empty()) text += "banner_file=" + dir + "/banner\n";
  if (config.max_bytes_per_second > 0) {
    // The printer's user is a guest of the server, which may count as either.
    text += fmt::format("local_max_rate={0}\nanon_max_rate={0}\n", config.max_bytes_per_second);
  }
  return text;
}

}  // namespace

VsftpdConfig WithAccessCode(std::string access_code) {
  VsftpdConfig config;
  config.access_code = std::move(access_code);
  return config;
}

// Checks for the server and the PAM module come first, so a machine without them gets kUnavailable
// before anything is created. From the moment the server object exists, each early return destroys
// it, and with it the directory and PAM file made so far.
Result<std::unique_ptr<VsftpdServer>> VsftpdServer::Start(const VsftpdConfig& config) {
  if (::access(kVsftpd, X_OK) != 0) {
    return Error(ErrorCode::kUnavailable, "vsftpd yok: scripts/install-deps.sh kurar");
  }
  if (!HasPamPwdfile()) {
    return Error(ErrorCode::kUnavailable, "pam_pwdfile.so yok: scripts/install-deps.sh kurar (libpam-pwdfile)");
  }
  static std::once_flag swept;
  // Once per process is enough: the sweep is for files left by processes that have died.
  std::call_once(swept, RemoveStalePamServices);
  std::unique_ptr<VsftpdServer> server(new VsftpdServer());
  // mkdtemp replaces the X's in place, which is why the pattern is a modifiable string; afterwards
  // it holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "vigla-vsftpd-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return Error(ErrorCode::kIo, std::strerror(errno));
  server->dir_ = pattern;
  // The server's unprivileged side runs as "ftp" and must reach the files.
  ::chmod(server->dir_.c_str(), 0755);
  for (const char* sub : {"/root", "/empty"}) {
    if (Status s = MakeReadableDirs(server->dir_, sub); !s.ok()) return s;
  }
  const TestCertificate& cert = ThrowAwayCertificate();
  std::string hash = PasswordHash(config.access_code);
  if (hash.empty()) return Error(ErrorCode::kInternal, "crypt_r başarısız");
  static std::atomic<int> counter{0};
  // The pid lets RemoveStalePamServices tell whether the owner still lives; the counter separates
  // servers of one process. Process 4321 uses vigla-ftps-test-4321-0, then vigla-ftps-test-4321-1.
  server->pam_service_ = fmt::format("vigla-ftps-test-{}-{}", ::getpid(), counter++);
  std::string banner;
  for (const std::string& line : config.banner) banner += line + "\n";
  // The list is built in full before the loop looks at it: all the files are attempted, in order,
  // and the first failure is returned.
  for (Status s : {WriteText(server->dir_ + "/cert.pem", cert.cert_pem, 0644),
                   WriteText(server->dir_ + "/key.pem", cert.key_pem, 0600),
                   WriteText(server->dir_ + "/passwd", "bblp:" + hash + "\n", 0600),
                   WriteText(server->dir_ + "/banner", banner, 0644),
                   WriteText("/etc/pam.d/" + server->pam_service_,
                             fmt::format("auth required pam_pwdfile.so nodelay pwdfile={}/passwd\n"
                                         "account required pam_permit.so\n",
                                         server->dir_),
                             0644)}) {
    if (!s.ok()) return s;
  }
  // A port found free can be taken again before vsftpd binds it; try anew.
  // A port that was asked for is tried once.
  Status last;
  for (int attempt = 0; attempt < (config.port == 0 ? 5 : 1); ++attempt) {
    last = server->Launch(config);
    if (last.ok()) return server;
  }
  return last;
}

// Makes one attempt at starting the server. The configuration is written anew each time because a
// retry may use another port.
Status VsftpdServer::Launch(const VsftpdConfig& config) {
  port_ = config.port != 0 ? config.port : static_cast<uint16_t>(FreeLoopbackPort());
  if (port_ == 0) return Error(ErrorCode::kNetwork, "no free loopback port");
  std::string conf_path = dir_ + "/vsftpd.conf";
  if (Status s = WriteText(conf_path, Config(dir_, pam_service_, port_, config), 0600); !s.ok()) return s;
  std::string out_path = dir_ + "/vsftpd.out";
  // Taken before the fork so that the child can compare it with its parent's pid.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return Error(ErrorCode::kInternal, std::strerror(errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    // The server dies with the process that started it, even when that one
    // is killed and cannot stop it (tied to the starting thread).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come. The child then
    // already has another parent, and exits.
    if (::getppid() != parent) ::_exit(127);
    // vsftpd writes its start-up errors to standard input.
    int out = ::open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      ::dup2(out, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    ::execl(kVsftpd, "vsftpd", conf_path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    // WNOHANG gives 0 while the server runs. Its pid means that it exited and has been reaped, so
    // pid_ is cleared to keep the destructor from signalling a number that may be reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::string out = ReadFile(out_path).value_or("");
      return Error(ErrorCode::kUnavailable, fmt::format("vsftpd başlamadı: {}", out));
    }
    // Returning only once a connection succeeds lets tests connect right after Start. A refused
    // one just means another try in 20 ms.
    if (Accepts(config.listen_address, port_)) return Status::Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return Error(ErrorCode::kTimeout, "vsftpd 10 saniyede dinlemeye başlamadı");
}

// The server is stopped and reaped before its files go, so it does not lose them while running.
VsftpdServer::~VsftpdServer() {
  if (pid_ > 0) {
    // The listener and the session processes it forked share its group.
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!pam_service_.empty()) ::unlink(("/etc/pam.d/" + pam_service_).c_str());
  if (!dir_.empty()) {
    std::error_code ignored;
    // The error_code overload reports a failed removal there instead of throwing from the
    // destructor.
    std::filesystem::remove_all(dir_, ignored);
  }
}

Status VsftpdServer::PutFile(const std::string& path, std::string_view data) const {
  std::string full = Root() + path;
  std::string parent = full.substr(0, full.rfind('/'));
  // For "/cache/Benchy.3mf" parent is dir_ + "/root/cache", and cutting off dir_ leaves
  // "/root/cache" to create. The path must begin with '/', as it is appended directly to Root().
  if (Status s = MakeReadableDirs(dir_, parent.substr(dir_.size())); !s.ok()) return s;
  return WriteText(full, data, 0644);
}

std::vector<std::string> VsftpdServer::Commands() const {
  std::vector<std::string> commands;
  std::string log = ReadFile(dir_ + "/vsftpd.log").value_or("");
  constexpr std::string_view kMarker = "FTP command: Client \"";
  size_t at = 0;
  while ((at = log.find(kMarker, at)) != std::string::npos) {
    size_t open = log.find("\", \"", at);
    size_t eol = log.find('\n', at);
    // Moving past the marker before the check below lets a skipped line make progress too;
    // otherwise the same marker would be found forever.
    at += kMarker.size();
    // A separator beyond the line's end belongs to a later entry, so this line holds no command.
    if (open == std::string::npos || open > eol) continue;
    size_t close = log.rfind('"', eol);
    // The separator is four characters (quote, comma, space, quote), so the command starts at open
    // + 4. It ends at the last quote of the line, which keeps quotes inside a file name.
    commands.push_back(log.substr(open + 4, close - open - 4));
  }
  return commands;
}

}  // namespace vigla::testing
