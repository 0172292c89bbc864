#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "base/asio.h"
#include "tools/farm/voices.h"

namespace vigla::farm {

// Hears each step once its message is sent.
using StepListener = std::function<void(const PlayedJob& job, const Step& step)>;

// Plays jobs on one printer for as long as `playing` holds: a few idle
// ticks, a job, idle ticks, the next job, and so on, one message per tick.
// The ticks keep to a fixed beat (a late one does not push the next ones
// back), so that each printer sends exactly one message per tick; `phase`
// puts the printer's beat that long after the start of each tick. Jobs are
// chosen by ChooseJob.
asio::awaitable<void> PlayForever(std::shared_ptr<PrinterVoice> voice, int printer, std::chrono::milliseconds tick,
                                  std::chrono::milliseconds phase, bool long_jobs, StepListener listener,
                                  std::shared_ptr<const std::atomic<bool>> playing);

}  // namespace vigla::farm
