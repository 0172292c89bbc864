/*
 * Starts a program straight from an argument vector, with no shell in between, and turns the way
 * it ended into a Status. The call blocks until the child has ended. A failed start, a failed
 * wait, a non-zero exit and a death by signal each give a message of their own.
 */
#include "install/run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

extern char** environ;

namespace vigla {

Status RunProgram(const std::string& program, const std::vector<std::string>& args, ChildOutput output) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of words, so words must be complete before this loop and
  // stay unchanged until the spawn returns.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (output == ChildOutput::kDiscarded) {
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  // Our buffered lines must reach the terminal before the child's.
  std::cout.flush();
  std::fflush(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself and need not set errno, so the message is built
  // from rc.
  if (rc != 0) return Error(ErrorCode::kUnavailable, fmt::format("{} başlatılamadı: {}", program, std::strerror(rc)));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return Error(ErrorCode::kInternal, fmt::format("{} beklenemedi: {}", program, std::strerror(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Status::Ok();
  if (WIFEXITED(status)) {
    return Error(ErrorCode::kUnavailable, fmt::format("{} çıkış kodu {} ile bitti", program, WEXITSTATUS(status)));
  }
  return Error(ErrorCode::kUnavailable, fmt::format("{} {} sinyaliyle sonlandı", program, WTERMSIG(status)));
}

}  // namespace vigla
