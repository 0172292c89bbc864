#include "events/live_job_writer.h"

#include <algorithm>
#include <optional>

#include "account/document_path.h"
#include "base/log.h"

namespace vigla {

LiveJobWriter::LiveJobWriter(Firebase& fb, std::string device_id, const Clock& clock, WorkerPool& workers)
    : fb_(fb), device_id_(std::move(device_id)), clock_(clock), workers_(workers) {}

LiveJobWriter::~LiveJobWriter() {
  MutexLock lock(mu_);
  waiting_.clear();
  order_.clear();
  idle_.wait(mu_, [this]() REQUIRES(mu_) { return turns_ == 0; });
}

void LiveJobWriter::Write(const std::string& printer_id, JsonObject job) {
  if (!fb_.SignedIn()) return;
  job.insert_or_assign("updatedAt", clock_.WallNow());
  job.insert_or_assign("source", device_id_);
  bool post = false;
  {
    MutexLock lock(mu_);
    if (waiting_.insert_or_assign(printer_id, std::move(job)).second) order_.push_back(printer_id);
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

void LiveJobWriter::WriteNext() {
  std::string printer;
  JsonObject job;
  {
    MutexLock lock(mu_);
    // The oldest printer that no other turn is writing.
    auto next = std::find_if(order_.begin(), order_.end(),
                             [this](const std::string& p) REQUIRES(mu_) { return !writing_.contains(p); });
    if (next == order_.end()) {
      --turns_;
      idle_.notify_all();
      return;
    }
    printer = std::move(*next);
    order_.erase(next);
    job = std::move(waiting_.extract(printer).mapped());
    writing_.insert(printer);
  }

  // The user is the one signed in now, not when the snapshot came.
  std::optional<Status> written;
  if (const std::string uid = fb_.UID(); !uid.empty()) {
    written = fb_.SetDocument(DocumentPath{"users", uid, "liveJobs", printer}, job);
  }

  bool again;
  // An outage fails every printer's writes: one line when the failures
  // start, with their reason, and one when writes go through again.
  bool spell_began = false;
  int spell_ended_after = 0;
  {
    MutexLock lock(mu_);
    if (written && !written->ok()) {
      spell_began = failed_in_spell_ == 0;
      ++failed_in_spell_;
      last_error_ = written->message();
    } else if (written && failed_in_spell_ > 0) {
      spell_ended_after = failed_in_spell_;
      failed_in_spell_ = 0;
      last_error_.clear();
    }
    writing_.erase(printer);
    again = !order_.empty();
    if (!again) {
      --turns_;
      idle_.notify_all();
    }
  }
  if (spell_began) Logf("liveJobs yazılamadı: %s", written->message());
  if (spell_ended_after > 0) Logf("liveJobs yeniden yazılıyor (%d yazma yazılamamıştı)", spell_ended_after);
  // Back of the pool's queue, so that other work gets its turn in a burst.
  if (again) workers_.Post([this] { WriteNext(); });
}

}  // namespace vigla
