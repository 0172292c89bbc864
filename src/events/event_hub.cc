#include "events/event_hub.h"

#include "base/files.h"
#include "base/log.h"
#include "base/utf8.h"
#include "events/recent_events.h"

namespace vigla {

EventHub::EventHub(std::string seen_path, const Clock& clock, PublishEvent publish, WriteLiveJob write_live_job,
                   std::string pending_path, std::string device_id, std::string recent_path,
                   std::string filament_days_path, asio::any_io_executor file_writes)
    : clock_(clock),
      device_id_(std::move(device_id)),
      seen_file_(std::move(seen_path)),
      recent_file_(std::move(recent_path)),
      filament_file_(std::move(filament_days_path)),
      queue_(kQueueCapacity, std::move(pending_path)),
      write_live_job_(std::move(write_live_job)),
      file_writes_(std::move(file_writes)),
      waiting_writes_(std::make_shared<FileWrites>()) {
  {
    MutexLock lock(waiting_writes_->mu);
    waiting_writes_->hub = this;
  }
  {
    MutexLock lock(mu_);
    // A missing or unreadable file starts with no keys. The pruned map is
    // not written back here; it reaches the file with the next new key.
    if (Result<std::string> text = ReadFile(seen_file_.path())) {
      seen_ = SeenKeySet(DecodeSeenKeys(*text));
      seen_.Prune(clock_.WallNow() - kSeenKeyLifetime);
    }
    // Likewise the recent events: a missing file shows none.
    if (!recent_file_.path().empty()) {
      for (Event& event : DecodeRecentEvents(ReadFile(recent_file_.path()).value_or(""))) {
        if (recent_.size() == kRecentEvents) break;
        recent_.push_back(std::move(event));
      }
    }
    if (!filament_file_.path().empty()) {
      filamentDays_ = FilamentDays(DecodeFilamentDays(ReadFile(filament_file_.path()).value_or("")));
    }
  }
  if (size_t carried = queue_.LoadPending(device_id_); carried > 0) {
    logf("Önceki çalışmadan kalan %d olay hesaba yazılmak üzere sıraya alındı", carried);
  }
  publisher_ = std::jthread([this, publish = std::move(publish)](std::stop_token stop) {
    RunPublishing(queue_, publish, stop);
  });
}

EventHub::~EventHub() { Stop(); }

void EventHub::UpdateLiveJob(const std::string& printer_id, JsonObject job) {
  if (write_live_job_) write_live_job_(printer_id, std::move(job));
}

void EventHub::Stop() {
  publisher_.request_stop();
  if (publisher_.joinable()) publisher_.join();
  {
    // Waits for a write under way on file_writes_.
    MutexLock lock(waiting_writes_->mu);
    waiting_writes_->hub = nullptr;
  }
  waiting_writes_->stopped = true;
  writeFilesNow();
}

void EventHub::writeFiles() {
  if (!file_writes_ || waiting_writes_->stopped) {
    writeFilesNow();
    return;
  }
  if (waiting_writes_->scheduled.exchange(true)) return;
  asio::post(file_writes_, [writes = waiting_writes_] {
    // Cleared before the write, so that an event taken while it runs is
    // written by the next one.
    writes->scheduled = false;
    MutexLock lock(writes->mu);
    if (writes->hub != nullptr) writes->hub->writeFilesNow();
  });
}

template <typename Version, typename Encode>
void EventHub::persist(VersionedFile& file, Version version, Encode encode) {
  file.Write([&](uint64_t written) -> std::optional<VersionedFile::Snapshot> {
    MutexLock lock(mu_);
    if (version() == written) return std::nullopt;
    return VersionedFile::Snapshot{version(), encode()};
  });
}

void EventHub::writeFilesNow() {
  queue_.Persist();
  persist(seen_file_, [this]() REQUIRES(mu_) { return seenVersion_; },
          [this]() REQUIRES(mu_) { return seen_.Text(); });
  persist(recent_file_, [this]() REQUIRES(mu_) { return recentVersion_; },
          [this]() REQUIRES(mu_) { return EncodeRecentEvents(recent_); });
  persist(filament_file_, [this]() REQUIRES(mu_) { return filamentVersion_; },
          [this]() REQUIRES(mu_) { return filamentDays_.Text(); });
}

void EventHub::Emit(Event event) {
  const WallTime now = clock_.WallNow();
  if (event.Created == WallTime{}) event.Created = now;
  // The key is kept as the seen file will hold it, so that a key with bytes
  // that are not UTF-8 is still recognised after a restart.
  if (!event.DedupKey.empty()) event.DedupKey = ToValidUtf8(event.DedupKey);
  {
    MutexLock lock(mu_);
    if (!event.DedupKey.empty()) {
      // Keys are forgotten after seven days while the agent runs too, not
      // only at a restart: an agent that runs for months would otherwise
      // keep, and rewrite with every new key, every key it ever saw. Once an
      // hour is enough; a busy farm's events need not walk every key.
      if (now - lastPrune_ >= kSeenPruneInterval) {
        seen_.Prune(now - kSeenKeyLifetime);
        lastPrune_ = now;
      }
      if (!seen_.Insert(event.DedupKey, now)) return;
      ++seenVersion_;
    }
    lastAccepted_ = std::max(now, lastAccepted_ + std::chrono::nanoseconds(1));
    event.DocumentID = EventDocumentID(device_id_, event.DedupKey, lastAccepted_);
    recent_.push_front(event);
    if (recent_.size() > kRecentEvents) recent_.pop_back();
    ++recentVersion_;
    if (const double grams = EventGrams(event); grams > 0) {
      filamentDays_.Add(LocalDay(event.Created), grams);
      ++filamentVersion_;
    }
    logf("Olay: %s — %s %s", event.Type, event.PrinterName, event.Body);
    // Queued under the hub's lock, so that no seen file is written with the
    // key of an event that the pending file may still lack. A full queue
    // drops the event: intake must never wait for the account.
    queue_.TryPush(std::move(event));
  }
  // The pending file first, then the key: a crash in between may send the
  // event twice after a restart, but never loses it. Written outside the
  // hub's lock, so that other printers' events are checked, and Recent
  // answers, while the disk works.
  writeFiles();
}

std::vector<Event> EventHub::Recent() const {
  MutexLock lock(mu_);
  return {recent_.begin(), recent_.end()};
}

std::vector<FilamentDay> EventHub::FilamentByDay() const {
  MutexLock lock(mu_);
  return filamentDays_.Days();
}

}  // namespace vigla
