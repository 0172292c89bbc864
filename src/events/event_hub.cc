#include "events/event_hub.h"

#include "account/firestore_value.h"
#include "base/event_loop.h"
#include "base/files.h"
#include "base/log.h"
#include "base/utf8.h"
#include "events/pending_events.h"
#include "events/recent_events.h"

namespace vigla {

EventHub::EventHub(std::unique_ptr<Store> store, const Clock& clock, PublishEvent publish, EventHubOptions options)
    : clock_(clock),
      device_id_(std::move(options.device_id)),
      user_id_(std::move(options.user_id)),
      database_path_(std::move(options.database_path)),
      write_live_job_(std::move(options.write_live_job)),
      writes_(std::move(options.writes)),
      delivery_(std::move(options.delivery)),
      history_(database_path_.empty() && store ? store->Path() : database_path_),
      waiting_writes_(std::make_shared<WaitingWrites>(writes_, clock)) {
  {
    MutexLock lock(waiting_writes_->mu);
    waiting_writes_->hub = this;
  }
  std::vector<LiveJob> earlier_live_jobs;
  {
    MutexLock lock(write_mu_);
    store_ = std::move(store);
    earlier_live_jobs = LoadLocked();
  }
  // The snapshots an earlier run could not write, written by the same
  // rules as new ones; without the lock, which their ends take.
  if (write_live_job_) {
    for (LiveJob& live : earlier_live_jobs) write_live_job_(std::move(live), LiveJobDoneHere());
  }
  publisher_ = std::jthread([this, publish = std::move(publish)](std::stop_token stop) {
    RunPublishing(queue_, publish, stop, [this](const Event& event, bool too_old) { Published(event, too_old); });
  });
}

EventHub::WaitingWrites::WaitingWrites(const asio::any_io_executor& writes, const Clock& clock)
    : strand(writes ? asio::any_io_executor(asio::make_strand(writes)) : asio::any_io_executor()) {
  if (strand) {
    timer.emplace(strand, clock);
    lazy_timer.emplace(strand, clock);
    run_timer.emplace(strand, clock);
  }
}

EventHub::~EventHub() { Stop(); }

std::vector<LiveJob> EventHub::LoadLocked() {
  std::vector<LiveJob> earlier_live_jobs;
  if (!store_) return earlier_live_jobs;
  // What cannot be read starts empty; the outbox's events are what matters
  // most, and a failure to read them is logged.
  if (Result<std::vector<std::string>> recent = store_->RecentEvents(kRecentEvents)) {
    MutexLock lock(mu_);
    for (const std::string& text : *recent) {
      if (std::optional<Event> event = DecodeRecentEvent(text)) recent_.push_back(std::move(*event));
    }
  }
  if (Result<std::vector<std::pair<std::string, double>>> days = store_->FilamentDays()) {
    std::vector<FilamentDay> kept;
    for (const auto& [day, grams] : *days) kept.push_back(FilamentDay{day, grams});
    stored_filament_ = FilamentDays(kept);
    MutexLock lock(mu_);
    filament_days_ = stored_filament_;
  }
  if (Result<std::vector<LiveJobRow>> live = store_->LiveJobs()) {
    MutexLock lock(mu_);
    for (LiveJobRow& row : *live) {
      last_live_job_version_ = std::max(last_live_job_version_, row.version);
      Result<JsonValue> parsed = ParseJson(row.job);
      JsonValue job = parsed ? DecodeExactValue(*parsed) : JsonValue();
      if (!job.IsObject()) continue;
      earlier_live_jobs.push_back(LiveJob{std::move(row.printer_id), std::move(job.AsObject()), std::move(row.user_id),
                                          row.updated, row.version});
    }
  }
  Result<std::vector<OutboxRow>> outbox = store_->Outbox();
  if (!outbox) {
    Logf("Bekleyen olaylar okunamadı: %s", outbox.error().message());
    return earlier_live_jobs;
  }
  std::vector<Event> earlier;
  for (const OutboxRow& row : *outbox) {
    std::optional<Event> event = DecodePendingEvent(row.event, device_id_);
    if (!event) continue;
    event->document_id = row.document_id;
    event->user_id = row.user_id;
    event->accepted = row.accepted;
    event->dedup_key = row.dedup_key;
    event->from_earlier_run = true;
    earlier.push_back(std::move(*event));
  }
  if (!earlier.empty()) {
    Logf("Önceki çalışmadan kalan %d olay hesaba yazılmak üzere sıraya alındı", earlier.size());
    queue_.PushEarlier(std::move(earlier));
  }
  return earlier_live_jobs;
}

void EventHub::UpdateLiveJob(const std::string& printer_id, JsonObject job) {
  if (!write_live_job_) return;
  LiveJob live{printer_id, std::move(job), user_id_ ? user_id_() : std::string(), clock_.WallNow(), 0};
  {
    MutexLock lock(mu_);
    // The time of intake, kept increasing: later than the rows an earlier
    // run left, as far as the clock tells.
    last_live_job_version_ = std::max(StoredTime(live.updated), last_live_job_version_ + 1);
    live.version = last_live_job_version_;
    // Kept before the writer has it, so that its end can never reach the
    // database ahead of it. A hub that knows no users (tests, tools) has
    // nobody to keep it for.
    if (user_id_) live_jobs_.kept.insert_or_assign(printer_id, live);
  }
  if (user_id_) WriteWithNextCommit();
  write_live_job_(std::move(live), LiveJobDoneHere());
}

LiveJobDone EventHub::LiveJobDoneHere() const {
  return [writes = waiting_writes_](const std::string& printer_id, int64_t version) {
    MutexLock lock(writes->mu);
    if (writes->hub == nullptr) return;  // the row stays, and is written again after the next start
    {
      MutexLock hub_lock(writes->hub->mu_);
      writes->hub->live_jobs_.done.emplace_back(printer_id, version);
    }
    // Like a published event's row: one left by a crash is only written again.
    writes->hub->WriteLater();
  };
}

Status EventHub::WriteLiveJobs(StoreWriter& w, const LiveJobChanges& changes) {
  for (const auto& [printer, live] : changes.kept) {
    // A job that JSON cannot hold would be refused by the account too.
    Result<std::string> text = ToJson(JsonValue(EncodeValue(JsonValue(live.job))));
    if (!text) continue;
    if (Status put = w.PutLiveJob(LiveJobRow{printer, live.user_id, live.version, live.updated, *text}); !put.ok()) {
      return put;
    }
  }
  // After the rows above: a snapshot written before its row was is kept
  // and forgotten in one go.
  for (const auto& [printer, version] : changes.done) {
    if (Status removed = w.RemoveLiveJob(printer, version); !removed.ok()) return removed;
  }
  return Status::Ok();
}

void EventHub::Stop() {
  publisher_.request_stop();
  if (publisher_.joinable()) publisher_.join();
  {
    // Waits for a turn under way on writes_.
    MutexLock lock(waiting_writes_->mu);
    waiting_writes_->hub = nullptr;
  }
  waiting_writes_->stopped = true;
  // A turn that waits for its time ends now.
  if (waiting_writes_->strand) {
    asio::post(waiting_writes_->strand, [writes = waiting_writes_] {
      writes->timer->Cancel();
      writes->lazy_timer->Cancel();
      writes->run_timer->Cancel();
    });
  }
  WriteNow();
}

EventHub::Intake EventHub::IntakeOf(Event event, WallTime now) const {
  if (event.created == WallTime{}) event.created = now;
  // The key is kept as the database will hold it, so that a key with bytes
  // that are not UTF-8 is still recognised after a restart.
  if (!event.dedup_key.empty()) event.dedup_key = ToValidUtf8(event.dedup_key);
  if (user_id_) event.user_id = user_id_();
  return Intake{std::move(event), now};
}

void EventHub::Emit(Event event) {
  Intake intake = IntakeOf(std::move(event), clock_.WallNow());
  {
    MutexLock lock(mu_);
    intake_.push_back(std::move(intake));
  }
  WriteSoon();
}

void EventHub::Emit(std::vector<Event> events, std::vector<WarningRecord> warnings, std::optional<RunStart> run_end) {
  if (events.empty() && warnings.empty()) {
    // An end that tells nothing waits for a commit like a start.
    if (run_end) EndRun(std::move(*run_end));
    return;
  }
  const WallTime now = clock_.WallNow();
  std::vector<Intake> taken;
  taken.reserve(events.size());
  for (Event& event : events) taken.push_back(IntakeOf(std::move(event), now));
  {
    // One hold of the lock: the turn that takes the events takes the
    // records too.
    MutexLock lock(mu_);
    for (Intake& in : taken) intake_.push_back(std::move(in));
    for (WarningRecord& record : warnings) {
      std::pair<std::string, std::string> key{record.printer_key, record.code};
      warnings_.insert_or_assign(std::move(key), std::move(record));
    }
    // A turn writes the events it takes before the runs.
    if (run_end) runs_.push_back(std::move(*run_end));
  }
  WriteSoon();
}

void EventHub::StartRun(RunStart start) {
  {
    MutexLock lock(mu_);
    runs_.push_back(std::move(start));
  }
  WriteWithNextCommit();
}

void EventHub::EndRun(RunStart run) {
  {
    MutexLock lock(mu_);
    runs_.push_back(std::move(run));
  }
  WriteWithNextCommit();
}

std::optional<RunStart> EventHub::LastRun(std::string_view printer_key) {
  {
    MutexLock lock(mu_);
    for (auto run = runs_.rbegin(); run != runs_.rend(); ++run) {
      if (run->printer_key == printer_key) return *run;
    }
  }
  MutexLock lock(write_mu_);
  // A turn may have written it meanwhile: the database has it then.
  {
    MutexLock pending(mu_);
    for (auto run = runs_.rbegin(); run != runs_.rend(); ++run) {
      if (run->printer_key == printer_key) return *run;
    }
  }
  if (!store_) return std::nullopt;
  return store_->LastRun(printer_key).value_or(std::nullopt);
}

namespace {

// The later charge's members over the earlier's.
void MergeCharge(RunCharge& into, RunCharge later) {
  if (!later.figures.empty()) {
    into.figures = std::move(later.figures);
    into.layers = std::move(later.layers);
  }
  if (!later.reached.empty()) into.reached = std::move(later.reached);
}

RunCharge* FindCharge(std::vector<RunCharge>& charges, std::string_view printer_key, std::string_view identity) {
  for (RunCharge& c : charges) {
    if (c.printer_key == printer_key && c.identity == identity) return &c;
  }
  return nullptr;
}

}  // namespace

void EventHub::KeepCharge(RunCharge charge) {
  {
    MutexLock lock(mu_);
    if (RunCharge* pending = FindCharge(charges_, charge.printer_key, charge.identity)) {
      MergeCharge(*pending, std::move(charge));
    } else {
      charges_.push_back(std::move(charge));
    }
  }
  WriteLater();
}

std::optional<RunCharge> EventHub::KeptCharge(std::string_view printer_key, std::string_view identity) {
  // The write lock first: what a turn takes from charges_ is in the
  // database once it lets go.
  MutexLock write_lock(write_mu_);
  std::optional<RunCharge> kept;
  if (store_) kept = store_->ChargeOf(printer_key, identity).value_or(std::nullopt);
  MutexLock lock(mu_);
  if (RunCharge* pending = FindCharge(charges_, printer_key, identity)) {
    if (!kept) kept = RunCharge{pending->printer_key, pending->identity, {}, {}, {}};
    MergeCharge(*kept, *pending);
  }
  return kept;
}

std::vector<WarningRecord> EventHub::Warnings(std::string_view printer_key) {
  // Under the writer's lock, so that no turn writes the pending records
  // between the read of the database and that of the records.
  MutexLock write_lock(write_mu_);
  std::map<std::string, WarningRecord> by_code;
  if (store_) {
    for (WarningRecord& record : store_->Warnings(printer_key).value_or(std::vector<WarningRecord>{})) {
      by_code.insert_or_assign(record.code, std::move(record));
    }
  }
  {
    MutexLock lock(mu_);
    for (auto at = warnings_.lower_bound({std::string(printer_key), std::string()});
         at != warnings_.end() && at->first.first == printer_key; ++at) {
      by_code.insert_or_assign(at->first.second, at->second);
    }
  }
  std::vector<WarningRecord> records;
  for (auto& [code, record] : by_code) records.push_back(std::move(record));
  return records;
}

void EventHub::Published(const Event& event, bool too_old) {
  if (too_old) {
    CountDropped(1, "7 günden uzun bekledi");
  } else {
    dropping_ = false;
  }
  if (event.document_id.empty()) return;
  {
    MutexLock lock(mu_);
    published_.push_back(event.document_id);
  }
  WriteLater();
}

void EventHub::WriteSoon() {
  if (!writes_ || waiting_writes_->stopped) {
    WriteNow();
    return;
  }
  if (waiting_writes_->scheduled.exchange(true)) return;
  asio::post(waiting_writes_->strand, [writes = waiting_writes_] {
    // Cleared first, so that what arrives during this turn has a turn of
    // its own right after: everything that came while a commit ran shares
    // the next one.
    writes->scheduled = false;
    MutexLock lock(writes->mu);
    if (writes->hub != nullptr) writes->hub->WriteNow();
  });
}

asio::awaitable<void> EventHub::TurnAfter(std::shared_ptr<WaitingWrites> writes, Timer& timer,
                                          std::atomic<bool>& scheduled, std::chrono::seconds wait) {
  const bool due = !writes->stopped && co_await timer.Wait(wait);
  scheduled = false;
  if (!due) co_return;
  MutexLock lock(writes->mu);
  if (writes->hub != nullptr) writes->hub->WriteNow();
}

void EventHub::RetryLater() {
  if (!writes_ || waiting_writes_->stopped || waiting_writes_->retry_scheduled.exchange(true)) return;
  SpawnDetached(waiting_writes_->strand,
                TurnAfter(waiting_writes_, *waiting_writes_->timer, waiting_writes_->retry_scheduled, kRetryInterval),
                "Olay veritabanına yeniden yazım");
}

void EventHub::WriteLater() {
  if (!writes_ || waiting_writes_->stopped) {
    WriteNow();
    return;
  }
  if (waiting_writes_->lazy_scheduled.exchange(true)) return;
  SpawnDetached(
      waiting_writes_->strand,
      TurnAfter(waiting_writes_, *waiting_writes_->lazy_timer, waiting_writes_->lazy_scheduled, kLazyWriteDelay),
      "Yayımlanan olayların veritabanından silinmesi");
}

void EventHub::WriteWithNextCommit() {
  if (!writes_ || waiting_writes_->stopped) {
    WriteNow();
    return;
  }
  if (waiting_writes_->runs_scheduled.exchange(true)) return;
  SpawnDetached(
      waiting_writes_->strand,
      TurnAfter(waiting_writes_, *waiting_writes_->run_timer, waiting_writes_->runs_scheduled, kRunWriteDelay),
      "İş kayıtlarının veritabanına yazılması");
}

bool EventHub::SeenLocked(const std::string& key, const std::set<std::string, std::less<>>& this_turn) {
  if (this_turn.contains(key) || unsaved_keys_.contains(key)) return true;
  // A full disk still reads.
  return store_ && store_->HasSeenKey(key).value_or(false);
}

void EventHub::AcceptLocked(Event& event, WallTime taken) {
  last_accepted_ = std::max(taken, last_accepted_ + std::chrono::nanoseconds(1));
  event.document_id = EventDocumentID(device_id_, event.dedup_key, last_accepted_);
  event.accepted = last_accepted_;
}

bool EventHub::CommitLocked(std::vector<Intake>& intake, const std::vector<std::string>& published,
                            const std::vector<RunStart>& runs, const std::vector<WarningRecord>& warnings,
                            const std::vector<RunCharge>& charges, const LiveJobChanges& live,
                            std::vector<Accepted>& accepted) {
  const WallTime now = clock_.WallNow();
  if (!store_ && !database_path_.empty() &&
      (!last_open_attempt_ || clock_.Now() - *last_open_attempt_ >= kRetryInterval)) {
    last_open_attempt_ = clock_.Now();
    if (Result<std::unique_ptr<Store>> opened = Store::Open(database_path_, now)) store_ = std::move(*opened);
  }
  std::set<std::string, std::less<>> this_turn;
  FilamentDays filament = stored_filament_;
  bool filament_changed = false;
  bool recent_added = false;
  auto save = [&](StoreWriter& w, const Accepted& a) -> Status {
    // An event whose job JSON cannot hold has no outbox row; the account
    // would refuse it just the same.
    Result<std::string> text = EncodePendingEvent(a.event);
    if (text) {
      Status added = w.AddOutbox(OutboxRow{a.event.document_id, a.event.user_id, a.event.dedup_key, a.taken, *text});
      if (!added.ok()) return added;
    }
    if (Status added = w.AddRecent(EncodeRecentEvent(a.event)); !added.ok()) return added;
    recent_added = true;
    if (const double grams = EventGrams(a.event); grams > 0) {
      filament.Add(LocalDay(a.event.created), grams);
      filament_changed = true;
    }
    return Status::Ok();
  };
  Status written = Error(ErrorCode::kIo, "veritabanı açılamadı");
  if (store_) {
    written = store_->Write([&](StoreWriter& w) REQUIRES(write_mu_) -> Status {
      // Keys are forgotten after seven days while the agent runs too, not
      // only at a start; once an hour is enough.
      if (now - last_seen_prune_ >= kSeenPruneInterval) {
        if (Status pruned = w.PruneSeenKeys(now - kSeenKeyLifetime); !pruned.ok()) return pruned;
      }
      if (now - last_run_prune_ >= kRunPruneInterval) {
        if (Status pruned = w.PruneRuns(now - Store::kRunLifetime); !pruned.ok()) return pruned;
        if (Status pruned = w.PruneWarnings(now - kClearedWarningLifetime); !pruned.ok()) return pruned;
      }
      for (const Accepted& a : unsaved_) {
        if (!a.event.dedup_key.empty()) {
          if (Result<bool> added = w.AddSeenKey(a.event.dedup_key, a.taken); !added) return added.error();
        }
        if (Status saved = save(w, a); !saved.ok()) return saved;
      }
      for (Intake& in : intake) {
        const std::string& key = in.event.dedup_key;
        if (!key.empty()) {
          if (this_turn.contains(key) || unsaved_keys_.contains(key)) continue;
          Result<bool> added = w.AddSeenKey(key, in.taken);
          if (!added) return added.error();
          if (!*added) continue;
          this_turn.insert(key);
        }
        AcceptLocked(in.event, in.taken);
        accepted.push_back(Accepted{in.event, in.taken});
        if (Status saved = save(w, accepted.back()); !saved.ok()) return saved;
      }
      if (recent_added) {
        if (Status trimmed = w.TrimRecent(kRecentEvents); !trimmed.ok()) return trimmed;
      }
      if (filament_changed) {
        std::vector<std::pair<std::string, double>> days;
        for (const FilamentDay& day : filament.Days()) days.emplace_back(day.day, day.grams);
        if (Status replaced = w.ReplaceFilamentDays(days); !replaced.ok()) return replaced;
      }
      // After the rows above: an unsaved event that was published meanwhile
      // is added and taken out again.
      for (const std::string& id : published) {
        if (Status removed = w.RemoveOutbox(id); !removed.ok()) return removed;
      }
      for (const RunStart& run : runs) {
        if (Status written = run.Ended() ? w.EndRun(run) : w.StartRun(run); !written.ok()) return written;
      }
      for (const WarningRecord& record : warnings) {
        if (Status kept = w.KeepWarning(record); !kept.ok()) return kept;
      }
      // After the runs: a charge may be of the run that just began.
      for (const RunCharge& charge : charges) {
        if (Status kept = w.KeepCharge(charge); !kept.ok()) return kept;
      }
      return WriteLiveJobs(w, live);
    });
  }
  if (written.ok()) {
    if (now - last_seen_prune_ >= kSeenPruneInterval) last_seen_prune_ = now;
    if (now - last_run_prune_ >= kRunPruneInterval) last_run_prune_ = now;
    stored_filament_ = std::move(filament);
    if (failing_) {
      Logf("Olay veritabanı yeniden yazılabiliyor: bellekte bekleyen %d olay yazıldı", unsaved_.size());
      failing_ = false;
    }
    unsaved_.clear();
    unsaved_keys_.clear();
    return true;
  }
  // A hub built without a database and without a place for one keeps its
  // state in memory by design (tests, tools): nothing to report.
  const bool memory_only = !store_ && database_path_.empty();
  if (!failing_ && !memory_only) {
    Logf("Olay veritabanına yazılamadı (%s): olaylar bellekte tutuluyor, yazılabildiğinde yazılacak",
         written.message());
    failing_ = true;
  }
  // Decided again without the rolled-back writes: the keys the database
  // holds still count.
  accepted.clear();
  this_turn.clear();
  for (Intake& in : intake) {
    const std::string& key = in.event.dedup_key;
    if (!key.empty()) {
      if (SeenLocked(key, this_turn)) continue;
      this_turn.insert(key);
    }
    AcceptLocked(in.event, in.taken);
    accepted.push_back(Accepted{in.event, in.taken});
  }
  for (const Accepted& a : accepted) {
    unsaved_.push_back(a);
    if (!a.event.dedup_key.empty()) unsaved_keys_.insert(a.event.dedup_key);
  }
  return false;
}

void EventHub::CountDropped(size_t count, const char* reason) {
  dropped_ += count;
  if (!dropping_.exchange(true)) {
    Logf("Bekleyen olaylar sınırı aştı (%s): en eski olaylar hesaba yazılmadan bırakılıyor", reason);
  }
}

void EventHub::WriteNow() {
  std::vector<Event> over = TakeTurn();
  if (over.empty()) return;
  CountDropped(over.size(), "100000 olaydan fazla");
  {
    MutexLock lock(mu_);
    for (const Event& event : over) {
      if (!event.document_id.empty()) published_.push_back(event.document_id);
    }
  }
  WriteLater();
}

std::vector<Event> EventHub::TakeTurn() {
  MutexLock write_lock(write_mu_);
  std::vector<Intake> intake;
  std::vector<std::string> published;
  std::vector<RunStart> runs;
  std::vector<RunCharge> charges;
  std::vector<WarningRecord> warnings;
  LiveJobChanges live;
  {
    MutexLock lock(mu_);
    intake.swap(intake_);
    published.swap(published_);
    runs = runs_;
    for (const auto& [key, record] : warnings_) warnings.push_back(record);
    charges.swap(charges_);
    std::swap(live, live_jobs_);
  }
  if (intake.empty() && published.empty() && runs.empty() && warnings.empty() && charges.empty() && unsaved_.empty() &&
      live.kept.empty() && live.done.empty()) {
    return {};
  }
  std::vector<Accepted> accepted;
  const bool committed = CommitLocked(intake, published, runs, warnings, charges, live, accepted);
  std::vector<Event> over;
  {
    MutexLock lock(mu_);
    if (committed) {
      runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(runs.size()));
      // A record that changed again meanwhile waits for the next turn.
      for (const WarningRecord& record : warnings) {
        auto pending = warnings_.find({record.printer_key, record.code});
        if (pending != warnings_.end() && pending->second == record) warnings_.erase(pending);
      }
    } else {
      published_.insert(published_.begin(), published.begin(), published.end());
      // Back for the next turn, under what came meanwhile.
      for (RunCharge& charge : charges) {
        if (RunCharge* later = FindCharge(charges_, charge.printer_key, charge.identity)) {
          MergeCharge(charge, std::move(*later));
          *later = std::move(charge);
        } else {
          charges_.push_back(std::move(charge));
        }
      }
      // Kept for the next turn, where a newer snapshot of the printer wins.
      for (auto& [printer, job] : live.kept) live_jobs_.kept.try_emplace(printer, std::move(job));
      live_jobs_.done.insert(live_jobs_.done.begin(), live.done.begin(), live.done.end());
    }
    for (Accepted& a : accepted) {
      recent_.push_front(a.event);
      if (recent_.size() > kRecentEvents) recent_.pop_back();
      if (const double grams = EventGrams(a.event); grams > 0) filament_days_.Add(LocalDay(a.event.created), grams);
      Logf("Olay: %s — %s %s", a.event.type, a.event.printer_name, a.event.body);
      queue_.Push(std::move(a.event));
    }
    over = queue_.DropOldestBeyond(kMostPending);
  }
  if (!committed && failing_) RetryLater();
  return over;
}

OutboxStatus EventHub::Outbox() {
  OutboxStatus status;
  status.events = queue_.Size();
  if (std::optional<WallTime> oldest = queue_.OldestAccepted()) {
    status.oldest_seconds =
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow() - *oldest).count());
  }
  status.dropped = dropped_;
  if (delivery_) {
    DeliveryState delivery = delivery_();
    status.live_jobs = delivery.live_jobs;
    // The reason comes from the account's replies, and the panel shows
    // it: no token or password reaches the page that the log would not
    // show.
    status.last_error = Redact(delivery.last_error);
  }
  return status;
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
