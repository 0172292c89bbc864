#include "tools/farm/job_steps.h"

namespace vigla::farm {

std::string_view BeatName(Beat beat) {
  switch (beat) {
    case Beat::kIdle:
      return "idle";
    case Beat::kStart:
      return "start";
    case Beat::kProgress:
      return "progress";
    case Beat::kPause:
      return "pause";
    case Beat::kResume:
      return "resume";
    case Beat::kRunOut:
      return "run-out";
    case Beat::kSpoolOut:
      return "spool out";
    case Beat::kSpoolIn:
      return "spool in";
    case Beat::kWarning:
      return "warning";
    case Beat::kWarningGone:
      return "warning cleared";
    case Beat::kFinish:
      return "finish";
    case Beat::kFailure:
      return "failure";
  }
  return "?";
}

std::vector<Step> JobSteps(Twist twist, int ticks) {
  // With ten ticks the twists fall on ticks 4, 5 and 6, so none of them collides with the start or
  // another.
  if (ticks < 10) ticks = 10;
  std::vector<Step> steps{{Beat::kStart, 0}};
  auto say = [&](Beat beat, double done, int times = 1) {
    for (int i = 0; i < times; ++i) steps.push_back({beat, done});
  };
  for (int tick = 1; tick < ticks; ++tick) {
    const double done = static_cast<double>(tick) / ticks;
    // Five steps replace one progress step while `done` stands still, so a paused job of 30 ticks
    // has 35 steps instead of 31.
    if (tick == ticks / 2 && twist == Twist::kPause) {
      say(Beat::kPause, done);
      say(Beat::kIdle, done, 3);
      say(Beat::kResume, done);
      continue;
    }
    if (tick == ticks / 2 && twist == Twist::kRunOut) {
      say(Beat::kRunOut, done);
      say(Beat::kIdle, done, 2);
      say(Beat::kSpoolOut, done);
      say(Beat::kIdle, done, 2);
      say(Beat::kSpoolIn, done);
      say(Beat::kIdle, done);
      say(Beat::kResume, done);
      continue;
    }
    if (tick == ticks * 2 / 5 && twist == Twist::kWarning) {
      say(Beat::kWarning, done);
      continue;
    }
    if (tick == ticks * 3 / 5 && twist == Twist::kWarning) {
      say(Beat::kWarningGone, done);
      continue;
    }
    if (tick == ticks * 3 / 5 && twist == Twist::kFailure) {
      say(Beat::kFailure, done);
      return steps;
    }
    say(Beat::kProgress, done);
  }
  say(Beat::kFinish, 1);
  return steps;
}

JobChoice ChooseJob(std::span<const Twist> twists, int printer, int number, bool long_jobs) {
  JobChoice choice;
  // Each printer starts two places on from the one before: a farm of three
  // shows every twist of a family in its printers' first two jobs.
  if (!twists.empty()) choice.twist = twists[static_cast<size_t>(2 * printer + number) % twists.size()];
  const int spread = printer * 7 + number * 11;
  // The first two jobs are short, so that a demo shows every kind of event
  // within two minutes; the long ones come after.
  const bool long_job = long_jobs && number >= 2 && (printer + number) % 2 == 0;
  choice.ticks = long_job ? 600 + spread % 301 : 30 + spread % 16;
  // The first jobs begin within seconds, a little apart.
  choice.idle_ticks = number == 0 ? 2 + printer % 4 : 5 + (printer + number) % 6;
  return choice;
}

}  // namespace vigla::farm
