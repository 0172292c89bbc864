#include "base/testing/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>
#include <thread>

#include "base/files.h"

extern char** environ;

namespace vigla {
namespace {

Status SystemError(const std::string& what) { return Error(ErrorCode::kIo, what + ": " + std::strerror(errno)); }

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::vector<std::string>& argv,
                                                          const Options& options) {
  if (argv.empty()) return Error(ErrorCode::kInvalidArgument, "no program");
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed in a threaded process.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A variable given in extra_env replaces the test's own: the program
  // would otherwise read whichever comes first.
  auto given = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const std::string& e : options.extra_env) {
      if (std::string_view(e).substr(0, e.find('=')) == name) return true;
    }
    return false;
  };
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!given(*e)) env_storage.emplace_back(*e);
  }
  for (const std::string& e : options.extra_env) env_storage.push_back(e);
  std::vector<char*> env;
  for (const std::string& e : env_storage) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  int out_fd = -1;
  if (!options.output_file.empty()) {
    out_fd = ::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out_fd < 0) return SystemError("open " + options.output_file);
  }
  int pipe_fds[2] = {-1, -1};
  if (options.pipe_stdout && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    if (out_fd >= 0) ::close(out_fd);
    return SystemError("pipe");
  }
  int in_fds[2] = {-1, -1};
  if (options.pipe_stdin && ::pipe2(in_fds, O_CLOEXEC) != 0) {
    if (out_fd >= 0) ::close(out_fd);
    for (int fd : pipe_fds) {
      if (fd >= 0) ::close(fd);
    }
    return SystemError("pipe");
  }
  const pid_t parent = ::getpid();
  const char* cwd = options.working_dir.empty() ? nullptr : options.working_dir.c_str();

  pid_t pid = ::fork();
  if (pid < 0) return SystemError("fork");
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (in_fds[0] >= 0) ::dup2(in_fds[0], STDIN_FILENO);
    if (pipe_fds[1] >= 0)
      ::dup2(pipe_fds[1], STDOUT_FILENO);
    else if (out_fd >= 0)
      ::dup2(out_fd, STDOUT_FILENO);
    if (options.pipe_stderr && pipe_fds[1] >= 0)
      ::dup2(pipe_fds[1], STDERR_FILENO);
    else if (out_fd >= 0)
      ::dup2(out_fd, STDERR_FILENO);
    if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(127);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  if (out_fd >= 0) ::close(out_fd);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (in_fds[0] >= 0) ::close(in_fds[0]);
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pipe_fds[0], in_fds[1]));
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 50 && !Exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The group id stays ours until the leader is reaped, so helpers that it
    // left behind can go with it safely.
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

Status ChildProcess::WriteLine(const std::string& text) {
  if (stdin_fd_ < 0) return Error(ErrorCode::kInvalidArgument, "standard input is not piped");
  const std::string line = text + "\n";
  for (size_t done = 0; done < line.size();) {
    ssize_t n = ::write(stdin_fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("write");
    done += static_cast<size_t>(n);
  }
  return Status::Ok();
}

bool ChildProcess::Exited() const {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

void ChildProcess::Reap() {
  int status = 0;
  ::waitpid(pid_, &status, 0);
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  reaped_ = true;
}

bool ChildProcess::Running() {
  if (reaped_) return false;
  if (!Exited()) return true;
  Reap();
  return false;
}

Result<int> ChildProcess::Wait(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return Error(ErrorCode::kTimeout, "the program still runs");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_status_;
}

Result<std::string> ChildProcess::ReadLine(std::chrono::milliseconds within) {
  if (stdout_fd_ < 0) return Error(ErrorCode::kInvalidArgument, "standard output is not piped");
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error(ErrorCode::kTimeout, "no line in time");
    pollfd p{stdout_fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return SystemError("poll");
    if (ready <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(ErrorCode::kIo, "the program closed its output");
    pending_.append(buf, static_cast<size_t>(n));
  }
}

LoopbackConnection ConnectFrom(const std::string& from, const std::string& to, int port) {
  LoopbackConnection connection;
  connection.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  ::bind(connection.fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, to.c_str(), &remote.sin_addr);
  connection.connected = ::connect(connection.fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  return connection;
}

int FreeLoopbackPort() {
  // The kernel gives outgoing connections their local ports from this
  // range, so a port from it (as binding to port 0 gives) can be taken by
  // any connection of a test running beside this one before the program
  // that was handed the port listens on it; seen under load.
  int low = 32768;
  int high = 60999;
  if (Result<std::string> range = ReadFile("/proc/sys/net/ipv4/ip_local_port_range")) {
    std::sscanf(range->c_str(), "%d %d", &low, &high);
  }
  // Below 10000 stand the printers' own ports, which the end-to-end tests
  // listen on by number.
  thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> any(10000, 65535);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = any(random);
    if (port >= low && port <= high) continue;
    // Free on every address, as a program that listens on all of them needs.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

bool WaitForLoopbackPort(int port, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr = Loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace vigla
