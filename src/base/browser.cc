#include "base/browser.h"

#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace vigla {

void OpenBrowser(const std::string& url) {
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return;
  // Reaped in the background so the process leaves no zombie behind.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace vigla
