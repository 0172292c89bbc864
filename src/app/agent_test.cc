#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

struct Finished {
  std::string output;
  int exit_status = -1;
};

// Runs the program as the unprivileged user "nobody" and collects what it
// writes to standard output.
Finished RunAsNobody(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(126);
    ::execv(args[0], args.data());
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
