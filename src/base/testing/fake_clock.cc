#include "base/testing/fake_clock.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <vector>

namespace vigla {
namespace {

// Waits on a steady timer that never expires by itself: the clock's alarm
// cancels it, through the timer's executor, once the test has moved the
// clock far enough.
class AlarmTimer : public ClockTimer {
 public:
  AlarmTimer(asio::any_io_executor executor, const FakeClock& clock)
      : clock_(clock), state_(std::make_shared<State>(std::move(executor))) {}

  ~AlarmTimer() override { Disarm(); }

  asio::awaitable<bool> WaitUntil(SteadyTime deadline) override {
    boost::system::error_code ec;
    co_await Arm(deadline).async_wait(asio::redirect_error(asio::use_awaitable, ec));
    Disarm();
    co_return state_->fired;
  }

  asio::steady_timer& Arm(SteadyTime deadline) override {
    Disarm();
    state_->fired = false;
    const uint64_t generation = ++state_->generation;
    state_->timer.expires_at(SteadyTime::max());
    std::weak_ptr<State> weak = state_;
    state_->alarm = clock_.AddAlarm(deadline, [weak, generation] {
      if (auto state = weak.lock()) {
        asio::post(state->timer.get_executor(), [weak, generation] {
          if (auto s = weak.lock(); s && s->generation == generation) {
            s->fired = true;
            s->timer.cancel();
          }
        });
      }
    });
    return state_->timer;
  }

  // Also forgets the alarm, so that a test sees only the waits to come.
  void Cancel() override {
    Disarm();
    state_->fired = false;
    ++state_->generation;
    state_->timer.cancel();
  }

 private:
  void Disarm() {
    if (state_->alarm != 0) clock_.RemoveAlarm(state_->alarm);
    state_->alarm = 0;
  }

  struct State {
    explicit State(asio::any_io_executor executor) : timer(std::move(executor)) {}
    asio::steady_timer timer;
    bool fired = false;
    uint64_t generation = 0;  // tells a late alarm from an earlier wait apart
    FakeClock::AlarmId alarm = 0;
  };

  const FakeClock& clock_;
  const std::shared_ptr<State> state_;
};

}  // namespace

FakeClock::FakeClock(WallTime wall_start) : wall_start_(wall_start) {}

SteadyTime FakeClock::Now() const {
  MutexLock lock(mu_);
  return SteadyTime(elapsed_);
}

WallTime FakeClock::WallNow() const {
  MutexLock lock(mu_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

std::unique_ptr<ClockTimer> FakeClock::NewTimer(asio::any_io_executor executor) const {
  return std::make_unique<AlarmTimer>(std::move(executor), *this);
}

bool FakeClock::SleepUntil(SteadyTime deadline, std::stop_token stop) const {
  struct Wake {
    Mutex mu;
    std::condition_variable_any cv;
    bool due GUARDED_BY(mu) = false;
  };
  // The alarm may fire at once (a deadline already reached) or on the thread
  // that advances the clock; it outlives this call when it fires after a stop.
  auto wake = std::make_shared<Wake>();
  const AlarmId alarm = AddAlarm(deadline, [wake] {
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
  RemoveAlarm(alarm);
  return due;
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

WallTime UnixTime(int64_t seconds, int64_t nanos) {
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

}  // namespace vigla
