/*
 * Runs real programs through RunProgram and checks the messages, arguments and output that result.
 * The output tests point descriptors 1 and 2 of this process at a file, because a child inherits
 * descriptors and not C++ streams.
 */
#include "install/run.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <filesystem>
#include <iostream>

#include "base/files.h"
#include "base/testing/temp_dir.h"

namespace vigla {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

class RunTest : public ::testing::Test {
 protected:
  // Runs body with our standard output and error sent to a file, and returns
  // what arrived there.
  std::string Capture(const std::function<void()>& body) {
    const std::string path = dir_ + "/captured";
    // Text still buffered here belongs to the old output; flushed later, it would land in the
    // captured file.
    std::cout.flush();
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int saved_out = ::dup(STDOUT_FILENO);
    int saved_err = ::dup(STDERR_FILENO);
    ::dup2(file, STDOUT_FILENO);
    ::dup2(file, STDERR_FILENO);
    body();
    // Must come before the descriptors are restored, or what body left in the buffer would go to
    // the real output.
    std::cout.flush();
    ::dup2(saved_out, STDOUT_FILENO);
    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_out);
    ::close(saved_err);
    ::close(file);
    return ReadFile(path).value_or("(unreadable)");
  }

  TempDir temp_;
  // Declared after temp_, because members are initialized in declaration order and this one reads
  // temp_.
  const std::string dir_ = temp_.Path();
};

TEST_F(RunTest, ReportsHowTheProgramEnded) {
  EXPECT_TRUE(RunProgram("true", {}).ok());
  Status failed = RunProgram("sh", {"-c", "exit 3"});
  EXPECT_EQ(failed.message(), "sh çıkış kodu 3 ile bitti");
  // The shell replaces $$ with its own process id, so it dies by signal 9 instead of exiting with
  // a code.
  Status killed = RunProgram("sh", {"-c", "kill -9 $$"});
  EXPECT_EQ(killed.message(), "sh 9 sinyaliyle sonlandı");
  Status missing = RunProgram("vigla-no-such-program", {"x"});
  EXPECT_THAT(missing.message(), MatchesRegex("vigla-no-such-program başlatılamadı: .+"));
}

TEST_F(RunTest, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  // Holds a space, a separator, two command substitutions, a glob and both quotes. A shell would
  // split or run parts of it, and the folder would not end up with exactly this one entry.
  const std::string name = "a b;$(touch pwned)`id`*'\"";
  ASSERT_TRUE(RunProgram("touch", {dir_ + "/" + name}).ok());
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(dir_)) made.push_back(e.path().filename());
  EXPECT_EQ(made, std::vector<std::string>{name});
}

TEST_F(RunTest, OutputJoinsOursAfterWhatWeAlreadyWrote) {
  std::string seen = Capture([] {
    std::cout << "ours first, ";  // still buffered when the child starts
    EXPECT_TRUE(RunProgram("sh", {"-c", "echo out; echo err >&2"}).ok());
  });
  EXPECT_EQ(seen, "ours first, out\nerr\n");
}

TEST_F(RunTest, DiscardedOutputGoesNowhere) {
  std::string seen = Capture([] {
    EXPECT_TRUE(RunProgram("sh", {"-c", "echo out; echo err >&2"}, ChildOutput::kDiscarded).ok());
  });
  EXPECT_EQ(seen, "");
}

}  // namespace
}  // namespace vigla
