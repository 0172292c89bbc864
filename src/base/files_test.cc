#include "base/files.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vigla {
namespace {

namespace fs = std::filesystem;

class WriteFileAtomicTest : public ::testing::Test {
 protected:
  WriteFileAtomicTest() {
    char tmpl[] = "/tmp/vigla-files-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/settings.json";
  }
  ~WriteFileAtomicTest() override { fs::remove_all(dir_); }

  struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(WriteFileAtomicTest, ModeIsExactWhateverTheUmask) {
  mode_t old = ::umask(077);
  ASSERT_TRUE(WriteFileAtomic(path_, "a", {.mode = 0644}).ok());
  ::umask(0);
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/other", "b").ok());
  ::umask(old);
  EXPECT_EQ(Stat(path_).st_mode & 07777, 0644u);
  EXPECT_EQ(Stat(dir_ + "/other").st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(path_).value(), "a");
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(WriteFileAtomicTest, KeepOwnerTakesTheReplacedFilesOwner) {
  ASSERT_TRUE(WriteFileAtomic(path_, "old").ok());
  ASSERT_EQ(::chown(path_.c_str(), 4321, 4322), 0) << "the tests run as root";
  ASSERT_TRUE(WriteFileAtomic(path_, "new", {.keep_owner = true}).ok());
  EXPECT_EQ(Stat(path_).st_uid, 4321u);
  EXPECT_EQ(Stat(path_).st_gid, 4322u);
  EXPECT_EQ(ReadFile(path_).value(), "new");
  // Without the option, and for a file that did not exist, the writer owns it.
  ASSERT_TRUE(WriteFileAtomic(path_, "mine").ok());
  EXPECT_EQ(Stat(path_).st_uid, ::geteuid());
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/fresh", "x", {.keep_owner = true}).ok());
  EXPECT_EQ(Stat(dir_ + "/fresh").st_uid, ::geteuid());
}

TEST_F(WriteFileAtomicTest, LeftoverTemporaryLinkIsReplacedNotFollowed) {
  // Whoever owns the directory may leave a link where the temporary file
  // goes; a root writer must not write through it.
  const std::string victim = dir_ + "/victim";
  ASSERT_TRUE(WriteFileAtomic(victim, "precious").ok());
  fs::create_symlink(victim, path_ + ".tmp");
  ASSERT_TRUE(WriteFileAtomic(path_, "settings").ok());
  EXPECT_EQ(ReadFile(victim).value(), "precious");
  EXPECT_EQ(ReadFile(path_).value(), "settings");
  EXPECT_TRUE(S_ISREG(Stat(path_).st_mode));

  // A stale regular temporary file is replaced as well.
  ASSERT_TRUE(WriteFileAtomic(path_ + ".tmp", "stale partial write").ok());
  ASSERT_TRUE(WriteFileAtomic(path_, "again").ok());
  EXPECT_EQ(ReadFile(path_).value(), "again");
}

TEST_F(WriteFileAtomicTest, FailureKeepsTheOldFile) {
  ASSERT_TRUE(WriteFileAtomic(path_, "old").ok());
  ASSERT_TRUE(fs::create_directories(path_ + ".tmp/inner"));
  EXPECT_FALSE(WriteFileAtomic(path_, "new").ok());
  EXPECT_EQ(ReadFile(path_).value(), "old");
}

}  // namespace
}  // namespace vigla
