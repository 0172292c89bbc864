#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace vigla::farm {

// What goes differently in a job, beside printing to its end.
enum class Twist { kNone, kPause, kRunOut, kWarning, kFailure };

// The one message a printer sends at one tick of the farm's pace.
enum class Beat {
  kIdle,         // nothing new: the temperatures move a little
  kStart,        // the job is being prepared
  kProgress,     // printing
  kPause,        // the user paused the job
  kResume,       // printing again after a pause or a run-out
  kRunOut,       // the filament ran out and the printer stopped
  kSpoolOut,     // the empty spool comes out of its holder
  kSpoolIn,      // a new spool without a tag goes in
  kWarning,      // the printer raises a warning
  kWarningGone,  // and clears it
  kFinish,
  kFailure,
};

// "start", "progress", "run-out"...: for the farm's activity lines.
std::string_view BeatName(Beat beat);

// A beat and how much of the job lies behind the printer then, from 0 to 1.
struct Step {
  Beat beat = Beat::kIdle;
  double done = 0;
};

// A job's steps, one per tick: the start, progress at every tick of
// `ticks` with the twist's own steps among them, and the finish, unless the
// job fails on the way.
std::vector<Step> JobSteps(Twist twist, int ticks);

// The farm's next job for a printer: jobs of 30 to 45 ticks, and with
// long_jobs, from the third job on, every other of 600 to 900 (long enough
// at a tick a second for the minutes left to show), with a few idle ticks
// before them; the twists that the family can show are taken in turn from a
// place that depends on the printer, so that printers of a farm differ and
// three of them show every twist in their first two jobs.
struct JobChoice {
  Twist twist = Twist::kNone;
  int ticks = 30;
  int idle_ticks = 5;
};
JobChoice ChooseJob(std::span<const Twist> twists, int printer, int number, bool long_jobs);

}  // namespace vigla::farm
