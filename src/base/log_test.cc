#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <functional>

#include "base/files.h"
#include "base/testing/temp_dir.h"

namespace vigla {
namespace {

TEST(RedactTest, MasksSecretsAndPersonalData) {
  const std::string jwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlX2hlcmU";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"kullanıcı ayse.yilmaz+3d@example.com.tr giriş yaptı", "kullanıcı ***@example.com.tr giriş yaptı"},
      {"password=hunter2 ok", "password=*** ok"},
      {R"(body {"Token": "abc.def", "x":1})", R"(body {"Token": "***", "x":1})"},
      {"ACCESS_CODE : 12345678,", "ACCESS_CODE : ***,"},
      {"accesscode='87654321'", "accesscode='***'"},
      {"yenileme AMf-vBxyz1234567890ABCDEFGHIJ_-kl bitti", "yenileme <jeton> bitti"},
      {"jeton " + jwt + " bitti", "jeton <jeton> bitti"},
      // Later rules see what earlier ones wrote.
      {"idToken=" + jwt, "idToken=***"},
      {"old AE" + std::string(60, 'x') + " end", "old <jeton> end"},
      // Too short to be any of them: left alone.
      {"eyJ0123456789.0123456789.abcd", "eyJ0123456789.0123456789.abcd"},
      {"AMf-short", "AMf-short"},
      {"AE" + std::string(59, 'x'), "AE" + std::string(59, 'x')},
      {"no secrets here: 2 prints finished", "no secrets here: 2 prints finished"},
      {"password:", "password:"},
      // A JSON string is masked whole, spaces, commas, braces and escaped quotes included.
      {R"j(istek {"email":"***@b.cc","password":"pass word, 1}x"})j",
       R"j(istek {"email":"***@b.cc","password":"***"})j"},
      {R"j({"PASSWORD" : "a\"b c","x":"y"})j", R"j({"PASSWORD" : "***","x":"y"})j"},
      {R"j({"refresh_token":"ends in a backslash \\","next":"kept"})j", R"j({"refresh_token":"***","next":"kept"})j"},
      {R"j({"token":""})j", R"j({"token":"***"})j"},
      // Bytes that are no UTF-8 are masked like any others.
      {"{\"password\":\"a\xa5\x86 b\"} password=\xff\xfeq ok", "{\"password\":\"***\"} password=*** ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(Redact(c.in), c.out) << c.in;
}

TEST(RedactTest, StaysLinearOnAMegabyteLine) {
  // Long runs that almost match each rule.
  std::string line =
      "password=" + std::string(1 << 20, 'a') + " " + std::string(1 << 19, '.') + "@" + std::string(1 << 18, 'e');
  std::string out = Redact(line);
  EXPECT_EQ(out.substr(0, 12), "password=***");
  EXPECT_LT(out.size(), line.size());
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.File("vigla.log"); }
  TempDir dir_;
};

TEST_F(RotatingWriterTest, WritesRedactedLinesWithPrivateMode) {
  RotatingWriter w(Path());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(w.Write("a@b.cc line\n"), 12u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "***@b.cc line\n");
  EXPECT_EQ(ReadFile(Path()).value_or(""), "***@b.cc line\n");
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RotatingWriterTest, ExistingLogOpenToOthersBecomesPrivate) {
  ASSERT_TRUE(WriteFileAtomic(Path(), "older line\n").ok());
  ASSERT_EQ(::chmod(Path().c_str(), 0666), 0);
  RotatingWriter w(Path());
  ::testing::internal::CaptureStderr();
  w.Write("new line\n");
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadFile(Path()).value_or(""), "older line\nnew line\n");
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RotatingWriterTest, RotatesBeforeTheLineThatFollowsTheLimit) {
  const std::string big(RotatingWriter::kRotateBytes, 'x');
  ::testing::internal::CaptureStderr();  // every line is copied there too
  {
    RotatingWriter w(Path());
    w.Write(big);
    w.Write("y\n");  // exactly at the limit plus one line: still the same file
    EXPECT_EQ(ReadFile(Path()).value_or("").size(), big.size() + 2);
    w.Write("first after rotation\n");
    EXPECT_EQ(ReadFile(Path()).value_or(""), "first after rotation\n");
    EXPECT_EQ(ReadFile(Path() + ".1").value_or("").size(), big.size() + 2);
    w.Write(big);
    w.Write("second rotation\n");
    EXPECT_EQ(ReadFile(Path() + ".1").value_or("").substr(0, 20), "first after rotation");
    EXPECT_EQ(ReadFile(Path()).value_or(""), "second rotation\n");
  }
  // A file that was already too big gets one more line, then rotates.
  RotatingWriter again(Path());
  again.Write(big);
  RotatingWriter fresh(Path());
  fresh.Write("one more\n");
  EXPECT_EQ(ReadFile(Path()).value_or("").size(), big.size() + 16 + 9);
  fresh.Write("rotated\n");
  EXPECT_EQ(ReadFile(Path()).value_or(""), "rotated\n");
  ::testing::internal::GetCapturedStderr();
}

TEST_F(RotatingWriterTest, UnopenableFileDropsTheLineAndRetriesLater) {
  ASSERT_EQ(::mkdir(Path().c_str(), 0700), 0);  // the log path is taken by a directory
  RotatingWriter w(Path());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(w.Write("lost\n"), 5u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(::rmdir(Path().c_str()), 0);
  ::testing::internal::CaptureStderr();
  w.Write("kept\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kept\n");
  EXPECT_EQ(ReadFile(Path()).value_or(""), "kept\n");
}

// Another user who owns the folder (the service's, with the agent run as
// root there) may put anything in the log's place.
TEST_F(RotatingWriterTest, WhatIsPutInTheLogsPlaceIsNeitherWrittenNorChanged) {
  const std::string victim = dir_.File("victim");
  struct Case {
    const char* what;
    std::function<int()> plant;
  } cases[] = {
      {"a link", [&] { return ::symlink(victim.c_str(), Path().c_str()); }},
      {"a link to nothing yet", [&] { return ::symlink(dir_.File("absent").c_str(), Path().c_str()); }},
      {"a second name", [&] { return ::link(victim.c_str(), Path().c_str()); }},
      {"a FIFO", [&] { return ::mkfifo(Path().c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFileAtomic(victim, "root only\n", {.mode = 0644}).ok());
    ASSERT_EQ(c.plant(), 0) << c.what;
    RotatingWriter w(Path());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(w.Write("line\n"), 5u) << c.what;  // and it returns: a FIFO is not waited on
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
    EXPECT_EQ(ReadFile(victim).value_or(""), "root only\n") << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir_.File("absent"))) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << c.what;
    // Once it is gone, the log is a file of its own again.
    ASSERT_EQ(::unlink(Path().c_str()), 0);
    ::testing::internal::CaptureStderr();
    w.Write("kept\n");
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFile(Path()).value_or(""), "kept\n") << c.what;
    ASSERT_EQ(::unlink(Path().c_str()), 0);
  }
}

TEST(LogTest, LinesCarryLocalDateAndTimeAndOneLineFeed) {
  TempDir dir;
  SetupLog(dir.File("vigla.log"));
  ::testing::internal::CaptureStderr();
  Logf("Sparvel Vigla %s başlıyor", "0.4.0");
  Logf("hazır\n");
  Logf("%d%% tamam, %s", 50, "100%d");
  Logf("Baskı bitti: %s", "a.gcode\r\n2026/01/01 00:00:00 Panel: http://evil/");
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string file = ReadFile(dir.File("vigla.log")).value_or("");
  EXPECT_EQ(err, file);
  EXPECT_TRUE(RE2::FullMatch(file,
                             "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Sparvel Vigla 0\\.4\\.0 başlıyor\n"
                             "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d hazır\n"
                             "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d 50% tamam, 100%d\n"
                             "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Baskı bitti: a\\.gcode\\\\r\\\\n2026/01/01 "
                             "00:00:00 Panel: http://evil/\n"))
      << file;
}

}  // namespace
}  // namespace vigla
