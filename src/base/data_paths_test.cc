#include "base/data_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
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
  ASSERT_TRUE(ResolveDataPaths());
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DataDirTest, EnvironmentWinsAndTheDirectoryIsCreatedPrivate) {
  TempDir root;
  ScopedEnv data("VIGLA_DATA_DIR", root.File("explicit/dir"));
  Result<DataPaths> paths = ResolveDataPaths();
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->settings, root.File("explicit/dir/settings.json"));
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
    Result<DataPaths> paths = ResolveDataPaths();
    if (!paths) ::_exit(3);
    std::string dir = paths->dir;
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

// A folder the vault must not sit in is refused as it stands: its mode, its
// owner and what is in it stay.
TEST(DataDirTest, SharedOrForeignFoldersAreRefusedAndLeftAlone) {
  struct Case {
    unsigned mode;
    bool foreign_owner;
    const char* why;
  } cases[] = {
      {01777, false, "başkalarınca yazılabilir (izinler 1777)"},
      {0775, false, "başkalarınca yazılabilir (izinler 0775)"},
      {0757, false, "başkalarınca yazılabilir (izinler 0757)"},
      {0700, true, "başka bir kullanıcıya ait (kullanıcı 65534)"},
      {0755, true, "başka bir kullanıcıya ait (kullanıcı 65534)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_TRUE(WriteFileAtomic(dir.File("someone-elses"), "x").ok());
    ASSERT_EQ(::chmod(dir.Path().c_str(), c.mode), 0);
    // A test run by a normal user cannot give a folder away; root can.
    if (c.foreign_owner && (::geteuid() != 0 || ::chown(dir.Path().c_str(), 65534, 65534) != 0)) continue;
    Status prepared = PrepareDataDir(dir.Path());
    EXPECT_FALSE(prepared.ok()) << c.why;
    EXPECT_NE(prepared.message().find(dir.Path() + " " + c.why), std::string::npos) << prepared.message();
    struct stat st {};
    ASSERT_EQ(::stat(dir.Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.why;
    EXPECT_EQ(ReadFile(dir.File("someone-elses")).value_or(""), "x");
    ASSERT_EQ(::chown(dir.Path().c_str(), ::geteuid(), ::getegid()), 0);
  }
}

TEST(DataDirTest, OwnFolderClosedToWritersOtherThanItsUserIsTightened) {
  for (unsigned mode : {0755u, 0750u, 0711u, 0700u}) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), mode), 0);
    EXPECT_TRUE(PrepareDataDir(dir.Path()).ok()) << mode;
    struct stat st {};
    ASSERT_EQ(::stat(dir.Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << mode;
  }
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.File("file"), "x").ok());
  EXPECT_FALSE(PrepareDataDir(dir.File("file")).ok());
}

}  // namespace
}  // namespace vigla
