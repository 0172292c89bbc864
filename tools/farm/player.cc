/*
 * Runs one printer's endless row of jobs as a coroutine, pacing the voice with a timer until the
 * shared flag turns false.
 */
#include "tools/farm/player.h"

namespace vigla::farm {

asio::awaitable<void> PlayForever(std::shared_ptr<PrinterVoice> voice, int printer, std::chrono::milliseconds tick,
                                  std::chrono::milliseconds phase, bool long_jobs, StepListener listener,
                                  std::shared_ptr<const std::atomic<bool>> playing) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + phase;
  auto say = [&](const PlayedJob& job, const Step& step) -> asio::awaitable<bool> {
    // Counted from the previous deadline, not from now, so after a delay the overdue steps follow
    // at once until the beat is caught up.
    next += tick;
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Read after the wait, since the flag may have changed meanwhile; the timer's error is
    // ignored.
    if (!*playing) co_return false;
    voice->Say(job, step);
    if (listener) listener(job, step);
    co_return true;
  };
  for (int number = 0;; ++number) {
    const JobChoice choice = ChooseJob(voice->Twists(), printer, number, long_jobs);
    const PlayedJob job{number, choice.ticks, choice.twist};
    for (int i = 0; i < choice.idle_ticks; ++i) {
      if (!co_await say(job, Step{})) co_return;
    }
    for (const Step& step : JobSteps(choice.twist, choice.ticks)) {
      if (!co_await say(job, step)) co_return;
    }
  }
}

}  // namespace vigla::farm
