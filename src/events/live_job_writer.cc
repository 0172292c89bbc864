#include "events/live_job_writer.h"

#include <algorithm>
#include <optional>

#include "account/document_path.h"
#include "base/log.h"

namespace vigla {

LiveJobWriter::LiveJobWriter(Firebase& fb, std::string device_id, const Clock& clock, WorkerPool& workers,
                             std::shared_ptr<LostSessionLog> lost)
    : fb_(fb),
      device_id_(std::move(device_id)),
      workers_(workers),
      lost_(std::move(lost)),
      retry_(std::make_shared<RetryWait>(workers.Executor(), clock)) {}

LiveJobWriter::~LiveJobWriter() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    waiting_.clear();
    order_.clear();
  }
  // On the strand, where the wait begins only if stopping_ was not set.
  asio::post(retry_->strand, [retry = retry_] { retry->timer.Cancel(); });
  MutexLock lock(mu_);
  idle_.wait(mu_, [this]() REQUIRES(mu_) { return turns_ == 0; });
}

void LiveJobWriter::Write(LiveJob live, LiveJobDone done) {
  bool post = false;
  {
    MutexLock lock(mu_);
    const std::string printer = live.printer_id;
    if (waiting_.insert_or_assign(printer, Snapshot{std::move(live), std::move(done)}).second) {
      order_.push_back(printer);
    }
    if (turns_ < kParallelWrites) {
      ++turns_;
      post = true;
    }
  }
  if (post) workers_.Post([this] { WriteNext(); });
}

size_t LiveJobWriter::Waiting() {
  MutexLock lock(mu_);
  return waiting_.size() + writing_.size();
}

std::string LiveJobWriter::LastError() {
  MutexLock lock(mu_);
  return last_error_;
}

LiveJobWriter::Attempt LiveJobWriter::WriteOne(Snapshot& snapshot, std::string& failure) {
  LiveJob& live = snapshot.live;
  std::string uid = fb_.UID();
  if (uid.empty() && fb_.HasStoredSession()) {
    // A session being restored (at start, or retried after an outage):
    // asking for a token restores it, as for events.
    Result<std::string> token = fb_.Token();
    if (!token && !IsAuthError(token.error())) {
      failure = token.error().message();
      return Attempt::kRetry;
    }
    uid = fb_.UID();
  }
  if (!live.user_id.empty() && uid != live.user_id) {
    lost_->GivenUp(live.user_id);
    return Attempt::kGivenUp;
  }
  // Nobody signed in, and no session to restore: consumed, as events are.
  if (uid.empty()) return Attempt::kGivenUp;
  live.job.insert_or_assign("updatedAt", live.updated);
  live.job.insert_or_assign("source", device_id_);
  const Status written = fb_.SetDocument(DocumentPath{"users", uid, "liveJobs", live.printer_id}, live.job);
  switch (OutcomeOfFailure(written)) {
    case WriteOutcome::kWritten:
      return Attempt::kWritten;
    case WriteOutcome::kRefused:
      Logf("Canlı iş hesaba yazılamadı (%s), bırakıldı: %s", written.message(), live.printer_id);
      return Attempt::kGivenUp;
    case WriteOutcome::kRetry:
    case WriteOutcome::kRenewToken:
      break;
  }
  failure = written.message();
  return Attempt::kRetry;
}

void LiveJobWriter::WriteNext() {
  std::string printer;
  Snapshot snapshot;
  {
    MutexLock lock(mu_);
    // The oldest printer that no other turn is writing.
    auto next = std::find_if(order_.begin(), order_.end(),
                             [this](const std::string& p) REQUIRES(mu_) { return !writing_.contains(p); });
    if (next == order_.end() || stopping_) {
      --turns_;
      idle_.notify_all();
      return;
    }
    printer = std::move(*next);
    order_.erase(next);
    snapshot = std::move(waiting_.extract(printer).mapped());
    writing_.insert(printer);
  }

  std::string failure;
  const Attempt attempt = WriteOne(snapshot, failure);
  if (attempt != Attempt::kRetry) snapshot.done(snapshot.live.printer_id, snapshot.live.version);

  bool again = false;
  std::optional<std::chrono::milliseconds> pause;
  // An outage fails every printer's writes: one line when the failures
  // start, with their reason, and one when writes go through again.
  bool spell_began = false;
  int spell_ended_after = 0;
  {
    MutexLock lock(mu_);
    writing_.erase(printer);
    if (attempt == Attempt::kRetry) {
      spell_began = failed_in_spell_ == 0;
      ++failed_in_spell_;
      last_error_ = failure;
      // Tried first once the wait is over, unless a newer one came.
      if (!stopping_ && waiting_.try_emplace(printer, std::move(snapshot)).second) order_.push_front(printer);
      if (!stopping_) pause = backoff_.NextWait();
    } else if (attempt == Attempt::kWritten) {
      backoff_.Reset();
      if (failed_in_spell_ > 0) {
        spell_ended_after = failed_in_spell_;
        failed_in_spell_ = 0;
        last_error_.clear();
      }
    }
    again = !pause && !order_.empty() && !stopping_;
    if (!again && !pause) {
      --turns_;
      idle_.notify_all();
    }
  }
  if (spell_began) Logf("liveJobs yazılamadı: %s", failure);
  if (spell_ended_after > 0) Logf("liveJobs yeniden yazılıyor (%d yazma yazılamamıştı)", spell_ended_after);
  if (pause) {
    SpawnDetached(retry_->strand, ResumeAfter(retry_, *pause), "Canlı işlerin yeniden yazımı");
  } else if (again) {
    // Back of the pool's queue, so that other work gets its turn in a burst.
    workers_.Post([this] { WriteNext(); });
  }
}

asio::awaitable<void> LiveJobWriter::ResumeAfter(std::shared_ptr<RetryWait> retry, std::chrono::milliseconds wait) {
  bool stopping = false;
  {
    MutexLock lock(mu_);
    stopping = stopping_;
  }
  if (!stopping) co_await retry->timer.Wait(wait);
  {
    MutexLock lock(mu_);
    if (stopping_ || order_.empty()) {
      --turns_;
      idle_.notify_all();
      co_return;
    }
  }
  workers_.Post([this] { WriteNext(); });
}

}  // namespace vigla
