/*
 * Builds a command line for a person to paste into a shell, and asks /proc where the running
 * executable lies.
 */
#include "install/setup_code_command.h"

#include <unistd.h>
#include <climits>

#include "base/settings.h"

namespace vigla {
namespace {

std::string ShellWord(std::string_view word) {
  // An empty word needs quotes too, or it would vanish from the command line.
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789/._-+:,@%") == std::string_view::npos;
  if (plain) return std::string(word);
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
  // quote and reopens it: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::string SetupCodeCommand(std::string_view executable, std::string_view data_dir, bool data_dir_given) {
  std::string command;
  if (data_dir == kServiceDataDir) {
    command = "sudo ";
  } else if (data_dir_given) {
    command = "VIGLA_DATA_DIR=" + ShellWord(data_dir) + " ";
  }
  return command + ShellWord(executable) + " setup-code";
}

std::string RunningExecutablePath() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  // readlink cuts a long target without an error, so a result that fills the buffer may be
  // incomplete.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return "sparvel-vigla";
  return std::string(path, static_cast<size_t>(n));
}

}  // namespace vigla
