#include "tools/bambu_sim/mosquitto_broker.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/files.h"

namespace vigla::sim {
namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr const char* kMosquittoPasswd = "/usr/bin/mosquitto_passwd";

sockaddr_in Endpoint(const std::string& address, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  return addr;
}

Result<uint16_t> FreePort(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(ErrorCode::kNetwork, std::strerror(errno));
  sockaddr_in addr = Endpoint(address, 0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return Error(ErrorCode::kNetwork, std::strerror(errno));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool Accepts(const BrokerListener& l) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Endpoint(l.address, l.port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Runs a program with its arguments (no shell) and waits for it.
Status Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return Error(ErrorCode::kInternal, std::strerror(errno));
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error(ErrorCode::kInternal, fmt::format("{} başarısız ({})", argv[0], status));
  }
  return Status::Ok();
}

std::string UserName() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

}  // namespace

Result<std::unique_ptr<MosquittoBroker>> MosquittoBroker::Start(std::vector<BrokerListener> listeners,
                                                                const std::string& cert_pem,
                                                                const std::string& key_pem) {
  if (::access(kMosquitto, X_OK) != 0 || ::access(kMosquittoPasswd, X_OK) != 0) {
    return Error(ErrorCode::kUnavailable, "mosquitto yok: scripts/install-deps.sh kurar");
  }
  std::unique_ptr<MosquittoBroker> broker(new MosquittoBroker());
  std::string pattern = (std::filesystem::temp_directory_path() / "vigla-mosquitto-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return Error(ErrorCode::kIo, std::strerror(errno));
  broker->dir_ = pattern;
  for (BrokerListener& l : listeners) {
    if (l.port != 0) continue;
    Result<uint16_t> port = FreePort(l.address);
    if (!port) return port.error();
    l.port = *port;
  }
  broker->listeners_ = std::move(listeners);
  const std::string& dir = broker->dir_;
  for (Status s : {WriteFileAtomic(dir + "/cert.pem", cert_pem), WriteFileAtomic(dir + "/key.pem", key_pem)}) {
    if (!s.ok()) return s;
  }
  std::string config = fmt::format(
      "per_listener_settings true\nuser {}\npersistence false\n"
      "log_dest file {}/mosquitto.log\nlog_type all\nconnection_messages true\n",
      UserName(), dir);
  for (size_t i = 0; i < broker->listeners_.size(); ++i) {
    const BrokerListener& l = broker->listeners_[i];
    std::string passwords = fmt::format("{}/passwd{}", dir, i);
    if (Status s = Run({kMosquittoPasswd, "-b", "-c", passwords, "bblp", l.access_code}); !s.ok()) return s;
    config += fmt::format(
        "listener {} {}\ncertfile {}/cert.pem\nkeyfile {}/key.pem\n"
        "password_file {}\nallow_anonymous false\n",
        l.port, l.address, dir, dir, passwords);
  }
  if (Status s = WriteFileAtomic(dir + "/mosquitto.conf", config); !s.ok()) return s;
  if (Status s = broker->Launch(); !s.ok()) return s;
  return broker;
}

Status MosquittoBroker::Launch() {
  pid_t pid = ::fork();
  if (pid < 0) return Error(ErrorCode::kInternal, std::strerror(errno));
  if (pid == 0) {
    int out = ::open((dir_ + "/mosquitto.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    ::execl(kMosquitto, "mosquitto", "-c", (dir_ + "/mosquitto.conf").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Error(ErrorCode::kUnavailable,
                   "mosquitto başlamadı: " + ReadFile(dir_ + "/mosquitto.out").value_or("") + Log());
    }
    bool all = true;
    for (const BrokerListener& l : listeners_) all = all && Accepts(l);
    if (all) return Status::Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Kill();
  return Error(ErrorCode::kTimeout, "mosquitto 10 saniyede dinlemeye başlamadı");
}

void MosquittoBroker::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Status MosquittoBroker::Restart() {
  Kill();
  // The old listening sockets may linger a moment after the process ends.
  Status last;
  for (int attempt = 0; attempt < 20; ++attempt) {
    last = Launch();
    if (last.ok()) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return last;
}

std::string MosquittoBroker::Log() const { return ReadFile(dir_ + "/mosquitto.log").value_or(""); }

MosquittoBroker::~MosquittoBroker() {
  Kill();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

}  // namespace vigla::sim
