/*
 * Builds the JSON state changes of a print job and plays a whole job with them on a simulated
 * printer in real time. The builders keep no state and return just the members concerned. PlayJob
 * is a coroutine that pushes them in order: start, progress at each tick, then the history entry
 * and the finish, unless a planned error ends the job early.
 */
#include "creality_sim/job_script.h"

#include <fmt/format.h>
#include <algorithm>

namespace vigla::sim {

JsonObject JobStarted(const std::string& path, int64_t seconds_left) {
  return JsonObject{
      {"printFileName", path},   {"printProgress", 0}, {"printJobTime", 0}, {"printLeftTime", seconds_left},
      {"usedMaterialLength", 0}, {"state", 1},         {"deviceState", 1},
  };
}

JsonObject JobProgress(double percent, int64_t seconds_run, int64_t seconds_left, double used_mm) {
  return JsonObject{
      {"printProgress", percent},
      {"printJobTime", seconds_run},
      {"printLeftTime", seconds_left},
      {"usedMaterialLength", used_mm},
  };
}

JsonObject JobFinished(int64_t seconds_run, double used_mm) {
  return JsonObject{
      {"state", 2},           {"deviceState", 0},
      {"printProgress", 100}, {"printJobTime", seconds_run},
      {"printLeftTime", 0},   {"usedMaterialLength", used_mm},
  };
}

JsonObject FilamentRunOut() { return JsonObject{{"materialStatus", 1}}; }

JsonObject FilamentLoaded() { return JsonObject{{"materialStatus", 0}}; }

JsonObject PrinterError(int64_t code) {
  // Code 0 clears the error: "key" is 0 then and 1 for any other code.
  return JsonObject{{"err", JsonObject{{"errcode", code}, {"key", code == 0 ? 0 : 1}, {"value", ""}}}};
}

JsonObject HistoryEntry(const std::string& path, double used_mm, int64_t seconds) {
  return JsonObject{
      {"filename", path},     {"usagematerial", used_mm}, {"usagetime", seconds},
      {"totaltime", seconds}, {"printfinish", 1},         {"startway", 9},
  };
}

JsonObject FileEntry(const std::string& path, double estimated_grams, int64_t seconds) {
  const size_t slash = path.rfind('/');
  // "/usr/data/a.gcode" gives the name "a.gcode"; a path without a slash is used whole.
  return JsonObject{
      {"name", slash == std::string::npos ? path : path.substr(slash + 1)},
      {"path", path},
      {"timeCost", seconds},
      // The firmware sends the weight as text.
      {"filamentWeight", fmt::format("{:.2f}", estimated_grams)},
  };
}

asio::awaitable<void> PlayJob(std::shared_ptr<CrealityPrinterSim> printer, JobPlan plan,
                              std::chrono::milliseconds tick) {
  // Both values are at least 1, so a zero duration still plays one step and nothing below divides
  // by zero. A 10 s job with a 3 s tick has 3 steps. The tick itself must not be zero.
  const int64_t total = std::max<int64_t>(plan.duration.count(), 1);
  const int64_t steps =
      std::max<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(plan.duration) / tick, 1);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = [&](std::chrono::milliseconds how_long) -> asio::awaitable<void> {
    timer.expires_after(how_long);
    co_await timer.async_wait(asio::use_awaitable);
  };

  if (plan.estimated_grams > 0) printer->SetFileList(JsonArray{FileEntry(plan.path, plan.estimated_grams, total)});
  printer->Push(JobStarted(plan.path, total), plan.wire);
  bool ran_out = false;
  for (int64_t step = 1; step <= steps; ++step) {
    co_await pause(tick);
    const double done = static_cast<double>(step) / static_cast<double>(steps);
    // Multiplying before dividing keeps the whole seconds right: 10 s in 3 steps gives 3, 6 and
    // 10.
    const int64_t run = total * step / steps;
    // The first step at or past the fraction triggers it: 0.5 in 5 steps fires at step 3. The
    // error is checked before the run-out, so it wins when both fall on one step, and a failed job
    // gets no history entry.
    if (plan.fail_at >= 0 && done >= plan.fail_at) {
      printer->Push(PrinterError(plan.error_code), plan.wire);
      printer->Push(JsonObject{{"state", 4}, {"deviceState", 0}}, plan.wire);
      co_await pause(plan.reload_after);
      printer->Push(PrinterError(0), plan.wire);
      co_return;
    }
    // The flag keeps this to one run-out, since every later step is past the fraction too. The
    // pause lengthens the job in real time but is not added to the reported run time.
    if (!ran_out && plan.run_out_at >= 0 && done >= plan.run_out_at) {
      ran_out = true;
      printer->Push(FilamentRunOut(), plan.wire);
      co_await pause(plan.reload_after);
      printer->Push(FilamentLoaded(), plan.wire);
    }
    // The last step sends no progress, because JobFinished reports the 100 percent.
    if (step < steps) printer->Push(JobProgress(done * 100, run, total - run, plan.used_mm * done), plan.wire);
  }
  // The history entry goes in first, so it is already there for a client that asks for the history
  // on seeing the finish.
  printer->AddHistoryEntry(HistoryEntry(plan.path, plan.used_mm, total));
  printer->Push(JobFinished(total, plan.used_mm), plan.wire);
}

}  // namespace vigla::sim
