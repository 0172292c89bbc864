#include "tools/farm/job_steps.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vigla::farm {
namespace {

// The beats that change something, in order.
std::vector<std::string> Moments(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const Step& step : steps) {
    if (step.beat != Beat::kIdle && step.beat != Beat::kProgress) out.emplace_back(BeatName(step.beat));
  }
  return out;
}

TEST(JobStepsTest, EachTwistHappensOnceInItsPlace) {
  struct Case {
    Twist twist;
    std::vector<std::string> moments;
  };
  const Case cases[] = {
      {Twist::kNone, {"start", "finish"}},
      {Twist::kPause, {"start", "pause", "resume", "finish"}},
      {Twist::kRunOut, {"start", "run-out", "spool out", "spool in", "resume", "finish"}},
      {Twist::kWarning, {"start", "warning", "warning cleared", "finish"}},
      {Twist::kFailure, {"start", "failure"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.twist));
    const std::vector<Step> steps = JobSteps(c.twist, 30);
    EXPECT_EQ(Moments(steps), c.moments);
    // Progress only grows, and the printer prints between the moments.
    for (size_t i = 1; i < steps.size(); ++i) EXPECT_GE(steps[i].done, steps[i - 1].done);
    int progress = 0;
    for (const Step& step : steps) progress += step.beat == Beat::kProgress;
    EXPECT_GE(progress, c.twist == Twist::kFailure ? 15 : 25);
  }
  // A finished job ends at 100 %, a failed one part of the way.
  EXPECT_EQ(JobSteps(Twist::kNone, 30).back().done, 1.0);
  EXPECT_LT(JobSteps(Twist::kFailure, 30).back().done, 1.0);
}

TEST(JobStepsTest, PrintersOfAFarmDifferAndEachShowsEveryTwistInTurn) {
  const Twist twists[] = {Twist::kNone, Twist::kPause, Twist::kRunOut, Twist::kWarning, Twist::kFailure};
  for (const bool long_jobs : {false, true}) {
    std::set<Twist> first_jobs;
    int short_first_jobs = 0;
    for (int printer = 0; printer < 5; ++printer) {
      first_jobs.insert(ChooseJob(twists, printer, 0, long_jobs).twist);
      short_first_jobs += ChooseJob(twists, printer, 0, long_jobs).ticks <= 45;
      std::set<Twist> seen;
      int long_ones = 0;
      for (int number = 0; number < 6; ++number) {
        const JobChoice choice = ChooseJob(twists, printer, number, long_jobs);
        seen.insert(choice.twist);
        const bool long_one = choice.ticks >= 600;
        long_ones += long_one;
        EXPECT_GE(choice.ticks, long_one ? 600 : 30);
        EXPECT_LE(choice.ticks, long_one ? 900 : 45);
      }
      EXPECT_EQ(seen.size(), 5u);
      // With long jobs, one in three runs for minutes, so that the time left
      // shows.
      EXPECT_EQ(long_ones, long_jobs ? 2 : 0);
      // The first job begins within seconds at the pace of one tick a second.
      EXPECT_LE(ChooseJob(twists, printer, 0, long_jobs).idle_ticks, 5);
    }
    EXPECT_EQ(first_jobs.size(), 5u);
    // Most printers finish their first job within a minute.
    EXPECT_GE(short_first_jobs, 3);
  }
}

// The demo (three Bambu Lab and two Creality printers, a tick a second)
// shows every kind of event within its first two minutes.
TEST(JobStepsTest, ThreePrintersShowEveryTwistWithinTwoMinutes) {
  const std::vector<std::vector<Twist>> families = {
      {Twist::kNone, Twist::kPause, Twist::kRunOut, Twist::kWarning, Twist::kNone, Twist::kFailure},
      {Twist::kNone, Twist::kRunOut, Twist::kNone, Twist::kFailure},
  };
  for (const auto& twists : families) {
    std::set<Twist> shown;
    for (int printer = 0; printer < 3; ++printer) {
      int ticks = 0;
      for (int number = 0; number < 2; ++number) {
        const JobChoice choice = ChooseJob(twists, printer, number, /*long_jobs=*/true);
        shown.insert(choice.twist);
        ticks += choice.idle_ticks + static_cast<int>(JobSteps(choice.twist, choice.ticks).size());
      }
      EXPECT_LE(ticks, 120) << printer;
    }
    EXPECT_EQ(shown, std::set<Twist>(twists.begin(), twists.end()));
  }
}

}  // namespace
}  // namespace vigla::farm
