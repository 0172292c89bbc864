#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

struct Finished {
  std::string output;
  int exit_status = -1;
};

// This process's environment for a program that runs as another user:
// sanitizer options that name files (suppressions) are left out, since the
// checkout they live in may be private to root (a clone in /root, or in a
// folder that mkdtemp made).
std::vector<std::string> EnvironmentForAnotherUser() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (name.ends_with("SAN_OPTIONS") && text.find("suppressions=") != std::string_view::npos) continue;
    env.emplace_back(text);
  }
  return env;
}

// Runs the program as the unprivileged user "nobody" and collects what it
// writes to standard output.
Finished RunAsNobody(const std::vector<std::string>& argv) {
  std::vector<std::string> env = EnvironmentForAnotherUser();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  Finished f;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) f.output.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  f.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return f;
}

TEST(Executable, NormalUserIsRefusedTheInstallCommand) {
  ASSERT_EQ(::geteuid(), 0u) << "the test drops from root to nobody";
  // A copy that nobody may execute, wherever the build tree lives.
  char tmpl[] = "/tmp/vigla-exe-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  fs::permissions(dir, fs::perms(0755));
  const std::string program = dir + "/sparvel-vigla";
  fs::copy_file(VIGLA_EXECUTABLE, program);
  fs::permissions(program, fs::perms(0755));

  Finished f = RunAsNobody({program, "-no-tray", "install", "now"});
  fs::remove_all(dir);

  EXPECT_EQ(f.exit_status, 1);
  EXPECT_EQ(f.output, "Bu işlem için yönetici izni gerekir:  sudo " + program + " -no-tray install now\n");
}

}  // namespace
