#include "events/event_hub.h"

#include "base/event_loop.h"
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
      waiting_writes_(std::make_shared<FileWrites>(file_writes_, clock)) {
  {
    MutexLock lock(waiting_writes_->mu);
    waiting_writes_->hub = this;
  }
  {
    MutexLock lock(mu_);
    // A missing or unreadable file starts with no keys. The pruned map is
    // not written back here; it reaches the file with the next new key.
    if (Result<std::string> text = ReadFile(seen_file_.Path())) {
      seen_ = SeenKeySet(DecodeSeenKeys(*text));
      seen_.Prune(clock_.WallNow() - kSeenKeyLifetime);
    }
    // Likewise the recent events: a missing file shows none.
    if (!recent_file_.Path().empty()) {
      for (Event& event : DecodeRecentEvents(ReadFile(recent_file_.Path()).value_or(""))) {
        if (recent_.size() == kRecentEvents) break;
        recent_.push_back(std::move(event));
      }
    }
    if (!filament_file_.Path().empty()) {
      filament_days_ = FilamentDays(DecodeFilamentDays(ReadFile(filament_file_.Path()).value_or("")));
    }
  }
  if (size_t carried = queue_.LoadPending(device_id_); carried > 0) {
    Logf("Önceki çalışmadan kalan %d olay hesaba yazılmak üzere sıraya alındı", carried);
  }
  publisher_ = std::jthread([this, publish = std::move(publish)](std::stop_token stop) {
    RunPublishing(queue_, publish, stop, [this] { WriteFiles(); });
  });
}

EventHub::FileWrites::FileWrites(const asio::any_io_executor& file_writes, const Clock& clock)
    : strand(file_writes ? asio::any_io_executor(asio::make_strand(file_writes)) : asio::any_io_executor()),
      clock(clock) {
  if (strand) timer.emplace(strand, clock);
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
  // A turn that waits for its time ends now; one that has not started yet
  // sees the stop and does not wait.
  if (waiting_writes_->strand) {
    asio::post(waiting_writes_->strand, [writes = waiting_writes_] { writes->timer->Cancel(); });
  }
  WriteFilesNow();
}

void EventHub::WriteFiles() {
  if (!file_writes_ || waiting_writes_->stopped) {
    WriteFilesNow();
    return;
  }
  if (waiting_writes_->scheduled.exchange(true)) return;
  SpawnDetached(waiting_writes_->strand, WriteWhenDue(waiting_writes_), "Olay dosyalarının yazımı");
}

asio::awaitable<void> EventHub::WriteWhenDue(std::shared_ptr<FileWrites> writes) {
  if (writes->last_write && !writes->stopped) {
    const SteadyTime due = *writes->last_write + kFileWriteInterval;
    if (writes->clock.Now() < due && !co_await writes->timer->WaitUntil(due)) co_return;  // the hub stopped
  }
  // Cleared before the write, so that an event taken while it runs is
  // written by the next one.
  writes->scheduled = false;
  writes->last_write = writes->clock.Now();
  MutexLock lock(writes->mu);
  if (writes->hub != nullptr) writes->hub->WriteFilesNow();
}

template <typename Version, typename Encode>
void EventHub::Persist(VersionedFile& file, Version version, Encode encode) {
  file.Write([&](uint64_t written) -> std::optional<VersionedFile::Snapshot> {
    MutexLock lock(mu_);
    if (version() == written) return std::nullopt;
    return VersionedFile::Snapshot{version(), encode()};
  });
}

void EventHub::WriteFilesNow() {
  queue_.Persist();
  Persist(
      seen_file_, [this]() REQUIRES(mu_) { return seen_version_; }, [this]() REQUIRES(mu_) { return seen_.Text(); });
  Persist(
      recent_file_, [this]() REQUIRES(mu_) { return recent_version_; },
      [this]() REQUIRES(mu_) { return EncodeRecentEvents(recent_); });
  Persist(
      filament_file_, [this]() REQUIRES(mu_) { return filament_version_; },
      [this]() REQUIRES(mu_) { return filament_days_.Text(); });
}

void EventHub::Emit(Event event) {
  const WallTime now = clock_.WallNow();
  if (event.created == WallTime{}) event.created = now;
  // The key is kept as the seen file will hold it, so that a key with bytes
  // that are not UTF-8 is still recognised after a restart.
  if (!event.dedup_key.empty()) event.dedup_key = ToValidUtf8(event.dedup_key);
  {
    MutexLock lock(mu_);
    if (!event.dedup_key.empty()) {
      // Keys are forgotten after seven days while the agent runs too, not
      // only at a restart: an agent that runs for months would otherwise
      // keep, and rewrite with every new key, every key it ever saw. Once an
      // hour is enough; a busy farm's events need not walk every key.
      if (now - last_prune_ >= kSeenPruneInterval) {
        seen_.Prune(now - kSeenKeyLifetime);
        last_prune_ = now;
      }
      if (!seen_.Insert(event.dedup_key, now)) return;
      ++seen_version_;
    }
    last_accepted_ = std::max(now, last_accepted_ + std::chrono::nanoseconds(1));
    event.document_id = EventDocumentID(device_id_, event.dedup_key, last_accepted_);
    recent_.push_front(event);
    if (recent_.size() > kRecentEvents) recent_.pop_back();
    ++recent_version_;
    if (const double grams = EventGrams(event); grams > 0) {
      filament_days_.Add(LocalDay(event.created), grams);
      ++filament_version_;
    }
    Logf("Olay: %s — %s %s", event.type, event.printer_name, event.body);
    // Queued under the hub's lock, so that no seen file is written with the
    // key of an event that the pending file may still lack. A full queue
    // drops the event: intake must never wait for the account.
    queue_.TryPush(std::move(event));
  }
  // The pending file first, then the key: a crash in between may send the
  // event twice after a restart, but never loses it. Written outside the
  // hub's lock, so that other printers' events are checked, and Recent
  // answers, while the disk works.
  WriteFiles();
}

std::vector<Event> EventHub::Recent() const {
  MutexLock lock(mu_);
  return {recent_.begin(), recent_.end()};
}

std::vector<FilamentDay> EventHub::FilamentByDay() const {
  MutexLock lock(mu_);
  return filament_days_.Days();
}

}  // namespace vigla
