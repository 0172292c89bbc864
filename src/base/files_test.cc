#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/temp_dir.h"

namespace vigla {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(FilesTest, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
  testing::TempDir dir;
  std::string path = dir / "f.json";
  ASSERT_TRUE(WriteFileAtomic(path, "one").ok());
  ASSERT_TRUE(WriteFileAtomic(path, "two").ok());
  EXPECT_EQ(ReadFile(path).value_or(""), "two");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
}

TEST(FilesTest, StaleTemporaryWithWideModeIsTruncatedAndTightened) {
  testing::TempDir dir;
  std::string path = dir / "f.json";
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
  testing::TempDir dir;
  std::string path = dir / "f.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old").ok());
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);  // the temporary cannot be created
  EXPECT_FALSE(WriteFileAtomic(path, "new").ok());
  EXPECT_EQ(ReadFile(path).value_or(""), "old");
}

TEST(FilesTest, ReadFileRefusesFilesOverTheLimit) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "big", std::string(100, 'x')).ok());
  EXPECT_TRUE(ReadFile(dir / "big", 100));
  EXPECT_FALSE(ReadFile(dir / "big", 99));
  EXPECT_FALSE(ReadFile(dir / "missing"));
}

TEST(FilesTest, MakeDirsCreatesParentsWithTheMode) {
  testing::TempDir dir;
  std::string deep = dir / "a/b/c";
  ASSERT_TRUE(MakeDirs(deep, 0700).ok());
  EXPECT_EQ(ModeOf(deep), 0700u);
  EXPECT_TRUE(MakeDirs(deep, 0700).ok());
  ASSERT_TRUE(WriteFileAtomic(dir / "file", "x").ok());
  EXPECT_FALSE(MakeDirs(dir / "file/sub", 0700).ok());
}

}  // namespace
}  // namespace vigla
