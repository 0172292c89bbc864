#include "events/account_publisher.h"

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
                                   ProgressMeter& progress)
    : fb_(fb), device_id_(std::move(device_id)), language_(std::move(language)), clock_(clock), progress_(progress) {}

void AccountPublisher::Publish(const Event& event, PublishTurn& turn) {
  for (;;) {
    if (clock_.WallNow() - event.accepted >= kPendingLifetime) {
      turn.GiveUpAsTooOld();
      return;
    }
    Result<bool> written = [&] {
      ProgressMeter::Busy busy(progress_);
      return Publish(event);
    }();
    if (written && !*written) return;
    const Status status = written ? Status::Ok() : written.error();
    switch (OutcomeOfFailure(status)) {
      case WriteOutcome::kWritten:
        if (failing_) {
          Logf("Olaylar yeniden hesaba yazılıyor: bekleyen %d olay yazılacak", turn.Waiting());
          failing_ = false;
        }
        backoff_.Reset();
        return;
      case WriteOutcome::kRefused:
        Logf("Olay hesaba yazılamadı (%s), bırakıldı: %s — %s %s", status.message(), event.type, event.printer_name,
             event.body);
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
    if (!SleepFor(clock_, backoff_.NextWait(), turn.Stop())) {
      turn.KeepForNextStart();
      return;
    }
  }
}

Result<bool> AccountPublisher::Publish(const Event& event) {
  std::string uid = fb_.UID();
  if (uid.empty() && fb_.HasStoredSession()) {
    // A session that is being restored (at start, or retried after the
    // service failed) comes back here: asking for a token restores it. A
    // token the service refused for good leaves no session.
    Result<std::string> token = fb_.Token();
    if (!token && !IsAuthError(token.error())) return token.error();
    uid = fb_.UID();
  }
  if (event.user_id.empty()) {
    // Accepted before any user was known to the hub (an earlier agent's
    // file): whoever is signed in now, or consumed without one.
    if (uid.empty()) return true;
  } else if (uid != event.user_id) {
    if (dropped_user_ != event.user_id) {
      Logf("Oturumu kapanan hesabın bekleyen olayları bırakıldı: başka bir hesaba yazılmaz");
      dropped_user_ = event.user_id;
    }
    return false;
  }
  Status created = fb_.CreateDocument(DocumentPath{"users", uid, "events"}, event.document_id,
                                      EventDocument(event, device_id_, language_));
  if (!created.ok()) return created;
  return true;
}

}  // namespace vigla
