#include "base/data_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace vigla {
namespace {

// Other programs and older builds find the files by these names.
TEST(DataPathsTest, FilesKeepTheirNames) {
  const DataPaths paths("/data");
  EXPECT_EQ(paths.settings, "/data/settings.json");
  EXPECT_EQ(paths.log, "/data/vigla.log");
  EXPECT_EQ(paths.vault, "/data/vault.json");
  EXPECT_EQ(paths.database, "/data/vigla.db");
  EXPECT_EQ(paths.seen, "/data/seen_events.json");
  EXPECT_EQ(paths.pending, "/data/pending_events.json");
  EXPECT_EQ(paths.recent, "/data/recent_events.json");
  EXPECT_EQ(paths.filament_days, "/data/filament_days.json");
  EXPECT_EQ(paths.job_starts, "/data/bambu_jobs");
}

TEST(DataDirTest, ExistingDataDirectoryOpenToOthersBecomesPrivate) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  ScopedEnv data("VIGLA_DATA_DIR", dir.Path());
  ResolveDataPaths();
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DataDirTest, EnvironmentWinsAndTheDirectoryIsCreatedPrivate) {
  TempDir root;
  ScopedEnv data("VIGLA_DATA_DIR", root.File("explicit/dir"));
  EXPECT_EQ(ResolveDataPaths().settings, root.File("explicit/dir/settings.json"));
  struct stat st {};
  ASSERT_EQ(::stat((root.File("explicit/dir")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DataDirTest, NormalUserGetsADirectoryInTheHome) {
  TempDir home;
  ASSERT_EQ(::chmod(home.Path().c_str(), 0777), 0);
  ScopedEnv data("VIGLA_DATA_DIR", "");
  ScopedEnv h("HOME", home.Path());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // A normal user's view, also when the tests run as root.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    std::string dir = ResolveDataPaths().dir;
    ssize_t ignored = ::write(fds[1], dir.data(), dir.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[512];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), home.File(".sparvel-vigla"));
  struct stat st {};
  EXPECT_EQ(::stat((home.File(".sparvel-vigla")).c_str(), &st), 0);
}

}  // namespace
}  // namespace vigla
