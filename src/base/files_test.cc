#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>

#include "base/testing/temp_dir.h"

namespace vigla {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(FilesTest, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir.File("f.json");
  ASSERT_TRUE(WriteFileAtomic(path, "one").ok());
  ASSERT_TRUE(WriteFileAtomic(path, "two").ok());
  EXPECT_EQ(ReadFile(path).value_or(""), "two");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
}

TEST(FilesTest, StaleTemporaryWithWideModeIsTruncatedAndTightened) {
  TempDir dir;
  std::string path = dir.File("f.json");
  {
    FILE* f = std::fopen((path + ".tmp").c_str(), "w");
    std::fputs("a much longer stale text from an interrupted save", f);
    std::fclose(f);
  }
  ::chmod((path + ".tmp").c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(path, "new").ok());
  EXPECT_EQ(ReadFile(path).value_or(""), "new");
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(FilesTest, FailedWriteKeepsTheOldFile) {
  TempDir dir;
  std::string path = dir.File("f.json");
  ASSERT_TRUE(WriteFileAtomic(path, "old").ok());
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);  // the temporary cannot be created
  EXPECT_FALSE(WriteFileAtomic(path, "new").ok());
  EXPECT_EQ(ReadFile(path).value_or(""), "old");
}

TEST(FilesTest, ReadFileRefusesFilesOverTheLimit) {
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.File("big"), std::string(100, 'x')).ok());
  EXPECT_TRUE(ReadFile(dir.File("big"), 100));
  EXPECT_FALSE(ReadFile(dir.File("big"), 99));
  EXPECT_FALSE(ReadFile(dir.File("missing")));
}

TEST(FilesTest, OverwriteRewritesTheSameFileAndCutsItToTheNewLength) {
  TempDir dir;
  std::string path = dir.File("f.json");
  EXPECT_EQ(OverwriteFile(path, "x").code(), ErrorCode::kNotFound);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "a longer first text").ok());
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(OverwriteFile(path, "short").ok());
  EXPECT_EQ(ReadFile(path).value_or(""), "short");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(FilesTest, OverwriteDoesNotFollowALinkUnderTheName) {
  TempDir dir;
  const std::string target = dir.File("elsewhere");
  ASSERT_TRUE(WriteFileAtomic(target, "kept").ok());
  ASSERT_EQ(::symlink(target.c_str(), dir.File("f.json").c_str()), 0);
  Status status = OverwriteFile(dir.File("f.json"), "planted");
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.code(), ErrorCode::kNotFound);
  EXPECT_EQ(ReadFile(target).value_or(""), "kept");
}

TEST(FilesTest, MakeDirsCreatesParentsWithTheMode) {
  TempDir dir;
  std::string deep = dir.File("a/b/c");
  ASSERT_TRUE(MakeDirs(deep, 0700).ok());
  EXPECT_EQ(ModeOf(deep), 0700u);
  EXPECT_TRUE(MakeDirs(deep, 0700).ok());
  ASSERT_TRUE(WriteFileAtomic(dir.File("file"), "x").ok());
  EXPECT_FALSE(MakeDirs(dir.File("file/sub"), 0700).ok());
}

namespace fs = std::filesystem;

class WriteFileAtomicTest : public ::testing::Test {
 protected:
  struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  TempDir temp_;
  const std::string dir_ = temp_.Path();
  const std::string path_ = dir_ + "/settings.json";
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

}  // namespace
}  // namespace vigla
