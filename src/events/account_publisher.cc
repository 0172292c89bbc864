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

void AccountPublisher::Publish(const Event& event, PublishTurn& turn) const {
  std::chrono::seconds wait = kFirstRetryWait;
  for (int attempt = 1; attempt <= kAttempts; ++attempt, wait *= 2) {
    Status status = [&] {
      ProgressMeter::Busy busy(progress_);
      return Publish(event);
    }();
    if (status.ok()) return;
    if (status.code() == ErrorCode::kInvalidArgument) {
      Logf("Olay hesaba yazılamadı (%s), bırakıldı", status.message());
      return;
    }
    Logf("Olay hesaba yazılamadı (%s), tekrar denenecek", status.message());
    if (!SleepFor(clock_, wait, turn.Stop())) {
      turn.KeepForNextStart();
      return;
    }
  }
}

Status AccountPublisher::Publish(const Event& event) const {
  std::string uid = fb_.UID();
  if (uid.empty() && event.from_earlier_run) {
    // An event that an earlier run left can come up before the stored
    // session is restored at start. Asking for a token restores it here;
    // with no stored session the event is consumed like any other.
    Result<std::string> token = fb_.Token();
    if (!token) return IsAuthError(token.error()) ? Status::Ok() : token.error();
    uid = fb_.UID();
  }
  if (uid.empty()) return Status::Ok();
  return fb_.CreateDocument(DocumentPath{"users", uid, "events"}, event.document_id,
                            EventDocument(event, device_id_, language_));
}

}  // namespace vigla
