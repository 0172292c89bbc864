#include "base/shared_builds.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace vigla {
namespace {

// Both sides run on contexts that the test turns by hand, so every
// interleaving below is exact: RunCallers runs the callers until each has its
// result or waits, RunOneBuild runs one build.
class SharedBuildsTest : public ::testing::Test {
 protected:
  // Starts a caller that keeps what Next gives it in results_[index].
  size_t Ask() {
    const size_t index = results_.size();
    results_.emplace_back();
    asio::co_spawn(
        callers_,
        [](SharedBuilds& builds, std::optional<SharedBuilds::Output>& out) -> asio::awaitable<void> {
          out = co_await builds.Next();
        }(builds_, results_[index]),
        asio::detached);
    return index;
  }

  // A context stops by itself when it runs out of work, so each turn
  // restarts it first.
  void RunCallers() {
    callers_.restart();
    callers_.poll();
  }
  size_t RunOneBuild() {
    builder_.restart();
    return builder_.run_one();
  }

  std::string TextOf(size_t index) {
    const std::optional<SharedBuilds::Output>& r = results_.at(index);
    if (!r) return "(waiting)";
    return **r ? (**r).value() : "error: " + (**r).error().message();
  }

  asio::io_context callers_;
  asio::io_context builder_;
  int builds_run_ = 0;
  std::string state_ = "v1";
  // Runs inside a build, after the build has read the state.
  std::function<void()> during_build_;
  SharedBuilds builds_{builder_.get_executor(), [this]() -> Result<std::string> {
                         const std::string text = state_ + "#" + std::to_string(++builds_run_);
                         if (during_build_) std::exchange(during_build_, nullptr)();
                         if (state_ == "broken") return Error(ErrorCode::kInternal, "no text");
                         return text;
                       }};
  // Stable addresses: the callers write into their entries while others are added.
  std::deque<std::optional<SharedBuilds::Output>> results_;
};

TEST_F(SharedBuildsTest, ABuildAnswersWhoAskedBeforeItStartedAndNobodyWhoCameLater) {
  const size_t a = Ask(), b = Ask(), c = Ask();
  RunCallers();
  EXPECT_EQ(builds_run_, 0);
  size_t d = 0, e = 0;
  during_build_ = [&] {
    state_ = "v2";
    d = Ask();
    e = Ask();
    RunCallers();
  };
  ASSERT_EQ(RunOneBuild(), 1u);
  RunCallers();
  EXPECT_EQ(TextOf(a), "v1#1");
  EXPECT_EQ(TextOf(b), "v1#1");
  EXPECT_EQ(TextOf(c), "v1#1");
  // One text for all of them, not a copy each.
  EXPECT_EQ(results_[a]->get(), results_[c]->get());
  EXPECT_EQ(TextOf(d), "(waiting)");

  ASSERT_EQ(RunOneBuild(), 1u);
  RunCallers();
  EXPECT_EQ(TextOf(d), "v2#2");
  EXPECT_EQ(TextOf(e), "v2#2");
  EXPECT_EQ(RunOneBuild(), 0u);  // nobody waits: no build is started

  // A later caller gets a build of its own, never an earlier result.
  const size_t f = Ask();
  RunCallers();
  ASSERT_EQ(RunOneBuild(), 1u);
  RunCallers();
  EXPECT_EQ(TextOf(f), "v2#3");
}

TEST_F(SharedBuildsTest, AFailedBuildFailsItsCallersAndTheNextBuildStartsAfresh) {
  state_ = "broken";
  const size_t a = Ask(), b = Ask();
  RunCallers();
  size_t c = 0;
  during_build_ = [&] {
    c = Ask();
    RunCallers();
  };
  ASSERT_EQ(RunOneBuild(), 1u);
  RunCallers();
  EXPECT_EQ(TextOf(a), "error: no text");
  EXPECT_EQ(TextOf(b), "error: no text");
  EXPECT_EQ(TextOf(c), "(waiting)");
  state_ = "v3";
  ASSERT_EQ(RunOneBuild(), 1u);
  RunCallers();
  EXPECT_EQ(TextOf(c), "v3#2");
}

TEST_F(SharedBuildsTest, CallersWhoseContextEndsWhileTheyWaitAreLetGo) {
  Ask();
  Ask();
  RunCallers();
  callers_.stop();
  // The build still runs; its result goes to a context that no longer runs,
  // and the waiting callers end with that context.
  ASSERT_EQ(RunOneBuild(), 1u);
  EXPECT_EQ(TextOf(0), "(waiting)");
  EXPECT_EQ(builds_run_, 1);
}

}  // namespace
}  // namespace vigla
