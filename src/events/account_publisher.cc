#include "events/account_publisher.h"

#include "account/batch_write.h"
#include "account/document_path.h"
#include "base/log.h"

namespace vigla {
namespace {

JsonObject EventDocument(const Event& event, const std::string& device_id, const std::string& language) {
  JsonObject document{
      {"type", event.type},
      {"printerId", event.printer_id},
      {"printerName", event.printer_name},
      {"title", event.Title(language)},
      {"body", event.body},
      {"originDeviceId", device_id},
      {"createdAt", event.created},
  };
  if (!event.slot.empty()) document.emplace("slot", event.slot);
  if (event.job) document.emplace("job", *event.job);
  return document;
}

}  // namespace

AccountPublisher::AccountPublisher(Firebase& fb, std::string device_id, std::string language, const Clock& clock,
                                   ProgressMeter& progress, std::shared_ptr<LostSessionLog> lost)
    : fb_(fb),
      device_id_(std::move(device_id)),
      language_(std::move(language)),
      clock_(clock),
      progress_(progress),
      lost_(std::move(lost)) {}

void AccountPublisher::Publish(const Event& event, PublishTurn& turn) {
  for (;;) {
    const size_t waiting = failing_ ? turn.Waiting() : 0;
    if (clock_.WallNow() - event.accepted >= kPendingLifetime) {
      turn.GiveUpAsTooOld();
      return;
    }
    Result<bool> written = [&] {
      ProgressMeter::Busy busy(progress_);
      // After a failure, and at a start that found events left, the
      // events that piled up go out together.
      return Publish(event, turn, failing_ || event.from_earlier_run);
    }();
    if (written && !*written) return;
    const Status status = written ? Status::Ok() : written.error();
    switch (OutcomeOfFailure(status)) {
      case WriteOutcome::kWritten:
        if (failing_) {
          Logf("Olaylar yeniden hesaba yazılabiliyor: bekleyen %d olay vardı", waiting);
          failing_ = false;
          MutexLock lock(mu_);
          last_error_.clear();
        }
        backoff_.Reset();
        return;
      case WriteOutcome::kRefused:
        LogRefused(event, status.message());
        return;
      case WriteOutcome::kRetry:
      case WriteOutcome::kRenewToken:
        break;
    }
    if (turn.Stop().stop_requested()) {
      turn.KeepForNextStart();
      return;
    }
    if (!failing_) {
      Logf("Olaylar hesaba yazılamıyor (%s): yazılabilene kadar tekrar denenecek", status.message());
      failing_ = true;
    }
    {
      MutexLock lock(mu_);
      last_error_ = status.message();
    }
    if (!SleepFor(clock_, backoff_.NextWait(), turn.Stop())) {
      turn.KeepForNextStart();
      return;
    }
  }
}

std::string AccountPublisher::LastError() const {
  MutexLock lock(mu_);
  return last_error_;
}

Result<std::string> AccountPublisher::SignedInUser() {
  std::string uid = fb_.UID();
  if (uid.empty() && fb_.HasStoredSession()) {
    // A session that is being restored (at start, or retried after the
    // service failed) comes back here: asking for a token restores it. A
    // token the service refused for good leaves no session.
    Result<std::string> token = fb_.Token();
    if (!token && !IsAuthError(token.error())) return token.error();
    uid = fb_.UID();
  }
  return uid;
}

bool AccountPublisher::BelongsTo(const Event& event, const std::string& uid) {
  // One accepted before any user was known to the hub (an earlier agent's
  // file) goes to whoever is signed in now.
  if (event.user_id.empty() || event.user_id == uid) return true;
  lost_->GivenUp(event.user_id);
  return false;
}

void AccountPublisher::LogRefused(const Event& event, const std::string& reason) {
  Logf("Olay hesaba yazılamadı (%s), bırakıldı: %s — %s %s", reason, event.type, event.printer_name, event.body);
}

Result<bool> AccountPublisher::Publish(const Event& event, PublishTurn& turn, bool with_following) {
  Result<std::string> uid = SignedInUser();
  if (!uid) return uid.error();
  if (!BelongsTo(event, *uid)) return false;
  // No one signed in, and the event belongs to no one: consumed.
  if (uid->empty()) return true;
  std::vector<Event> following;
  if (with_following) following = turn.Following(kMaxBatchWrites - 1);
  if (following.empty()) {
    Status created = fb_.CreateDocument(DocumentPath{"users", *uid, "events"}, event.document_id,
                                        EventDocument(event, device_id_, language_));
    if (!created.ok()) return created;
    return true;
  }
  std::vector<const Event*> sent{&event};
  for (const Event& next : following) {
    if (BelongsTo(next, *uid)) {
      sent.push_back(&next);
    } else {
      turn.DoneWithFollowing(next);
    }
  }
  std::vector<DocumentCreate> creates;
  creates.reserve(sent.size());
  for (const Event* e : sent) {
    creates.push_back(DocumentCreate{DocumentPath{"users", *uid, "events", e->document_id},
                                     EventDocument(*e, device_id_, language_)});
  }
  Result<std::vector<BatchWriteStatus>> statuses = fb_.CreateDocuments(creates);
  // A request refused whole says nothing of this event alone: it is sent
  // by itself, so that only a refusal of its own gives it up.
  if (!statuses && OutcomeOfFailure(statuses.error()) == WriteOutcome::kRefused) return Publish(event, turn, false);
  if (!statuses) return statuses.error();
  // Each write stands on its own: those behind this event that were
  // written or refused are done, those that may still be written wait.
  for (size_t i = 1; i < sent.size(); ++i) {
    const BatchWriteStatus& status = (*statuses)[i];
    if (status.outcome == WriteOutcome::kRefused) LogRefused(*sent[i], status.message);
    if (status.outcome != WriteOutcome::kRetry) turn.DoneWithFollowing(*sent[i]);
  }
  const BatchWriteStatus& own = (*statuses)[0];
  switch (own.outcome) {
    case WriteOutcome::kWritten:
      return true;
    case WriteOutcome::kRefused:
      return Error(ErrorCode::kRefused, own.message);
    case WriteOutcome::kRetry:
    case WriteOutcome::kRenewToken:
      break;
  }
  return Error(ErrorCode::kUnavailable, own.message);
}

}  // namespace vigla
