#include "base/clock.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <vector>

#include "base/wall_time.h"

namespace vigla {
namespace {

class SystemClock : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return SystemWallNow(); }
};

}  // namespace

const Clock& RealClock() {
  static const SystemClock kClock;
  return kClock;
}

FakeClock::FakeClock(WallTime wall_start) : wall_start_(wall_start) {}

SteadyTime FakeClock::Now() const {
  MutexLock lock(mu_);
  return SteadyTime(elapsed_);
}

WallTime FakeClock::WallNow() const {
  MutexLock lock(mu_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

void FakeClock::Advance(std::chrono::nanoseconds by) {
  std::vector<Alarm> due;
  {
    MutexLock lock(mu_);
    elapsed_ += by;
    const SteadyTime now(elapsed_);
    for (auto it = alarms_.begin(); it != alarms_.end();) {
      if (it->second.deadline <= now) {
        due.push_back(std::move(it->second));
        it = alarms_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::stable_sort(due.begin(), due.end(), [](const Alarm& a, const Alarm& b) { return a.deadline < b.deadline; });
  for (Alarm& alarm : due) alarm.fire();
}

FakeClock::AlarmId FakeClock::AddAlarm(SteadyTime deadline, std::function<void()> fire) const {
  bool due_now;
  AlarmId id;
  {
    MutexLock lock(mu_);
    id = next_id_++;
    due_now = deadline <= SteadyTime(elapsed_);
    if (!due_now) alarms_.emplace(id, Alarm{deadline, fire});
  }
  if (due_now) fire();
  return id;
}

void FakeClock::RemoveAlarm(AlarmId id) const {
  MutexLock lock(mu_);
  alarms_.erase(id);
}

size_t FakeClock::PendingAlarms() const {
  MutexLock lock(mu_);
  return alarms_.size();
}

std::optional<SteadyTime> FakeClock::NextAlarm() const {
  MutexLock lock(mu_);
  std::optional<SteadyTime> next;
  for (const auto& [id, alarm] : alarms_) {
    if (!next || alarm.deadline < *next) next = alarm.deadline;
  }
  return next;
}

bool SleepFor(const Clock& clock, std::chrono::nanoseconds duration, std::stop_token stop) {
  struct Wake {
    Mutex mu;
    std::condition_variable_any cv;
    bool due GUARDED_BY(mu) = false;
  };
  auto wake = std::make_shared<Wake>();
  if (!clock.Simulated()) {
    MutexLock lock(wake->mu);
    wake->cv.wait_for(wake->mu, stop, duration, [] { return false; });
    return !stop.stop_requested();
  }
  // The alarm may fire at once (a wait of zero) or on the thread that
  // advances the clock; it outlives this call when it fires after a stop.
  const auto& fake = static_cast<const FakeClock&>(clock);
  const FakeClock::AlarmId alarm = fake.AddAlarm(fake.Now() + duration, [wake] {
    {
      MutexLock lock(wake->mu);
      wake->due = true;
    }
    wake->cv.notify_all();
  });
  bool due;
  {
    MutexLock lock(wake->mu);
    due = wake->cv.wait(wake->mu, stop, [&wake]() REQUIRES(wake->mu) { return wake->due; });
  }
  fake.RemoveAlarm(alarm);
  return due;
}

}  // namespace vigla
