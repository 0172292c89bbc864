#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

namespace vigla {

// A program that a test runs beside itself (a broker, an emulator, a
// simulator). It runs in a process group of its own, dies with the test
// process even when that crashes, and is stopped (TERM, then KILL) when the
// object goes. The kernel ties it to the starting thread, so start it from
// one that lives as long as the program should (the test's main thread).
class ChildProcess {
 public:
  struct Options {
    std::string working_dir;             // "" keeps the test's own
    std::vector<std::string> extra_env;  // "NAME=value", added to (or replacing in) the test's environment
    std::string output_file;             // standard error (and output, unless piped) go here; "" inherits
    bool pipe_stdout = false;            // read it with ReadLine
    bool pipe_stderr = false;            // standard error joins the piped output (with pipe_stdout)
    bool pipe_stdin = false;             // write it with WriteLine; otherwise the test's own
  };

  static Result<std::unique_ptr<ChildProcess>> Start(const std::vector<std::string>& argv, const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of the piped standard output, without its line feed.
  // Fails when the program closes it or the time is up.
  Result<std::string> ReadLine(std::chrono::milliseconds within);
  // Writes the text and a line feed to the piped standard input.
  Status WriteLine(const std::string& text);
  // False once the program has ended.
  bool Running();
  // Waits until the program ends by itself and returns its exit status
  // (128 + the signal's number when a signal ended it). Fails when it is
  // still running after `within`.
  Result<int> Wait(std::chrono::milliseconds within);

  // Its process id (for measuring it).
  int Pid() const { return pid_; }

 private:
  ChildProcess(int pid, int stdout_fd, int stdin_fd) : pid_(pid), stdout_fd_(stdout_fd), stdin_fd_(stdin_fd) {}
  bool Exited() const;  // without reaping it
  void Reap();

  int pid_;
  int stdout_fd_;
  int stdin_fd_;
  bool reaped_ = false;
  int exit_status_ = -1;
  std::string pending_;
};

// A port that was free on every address a moment ago, for programs that
// cannot pick their own; never one that the kernel may give an outgoing
// connection.
int FreeLoopbackPort();

// A TCP connection to `to`:`port` made from the loopback address `from`:
// 127.0.0.0/8 holds many, so a flood can come from many addresses. The
// descriptor is the caller's to close; `connected` tells whether the
// connection was made.
struct LoopbackConnection {
  int fd = -1;
  bool connected = false;
};
LoopbackConnection ConnectFrom(const std::string& from, const std::string& to, int port);

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForLoopbackPort(int port, std::chrono::milliseconds within);

}  // namespace vigla
