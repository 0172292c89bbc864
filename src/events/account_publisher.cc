#include "events/account_publisher.h"

#include "account/document_path.h"
#include "base/log.h"

namespace vigla {
namespace {

JsonObject EventDocument(const Event& event, const std::string& device_id, const std::string& language) {
  JsonObject document{
      {"type", event.Type},
      {"printerId", event.PrinterID},
      {"printerName", event.PrinterName},
      {"title", event.Title(language)},
      {"body", event.Body},
      {"originDeviceId", device_id},
      {"createdAt", event.Created},
  };
  if (!event.Slot.empty()) document.emplace("slot", event.Slot);
  if (event.Job) document.emplace("job", *event.Job);
  return document;
}

}  // namespace

AccountPublisher::AccountPublisher(Firebase& fb, std::string device_id, std::string language, const Clock& clock)
    : fb_(fb), device_id_(std::move(device_id)), language_(std::move(language)), clock_(clock) {}

void AccountPublisher::Publish(const Event& event, PublishTurn& turn) const {
  std::chrono::seconds wait = kFirstRetryWait;
  for (int attempt = 1; attempt <= kAttempts; ++attempt, wait *= 2) {
    Status status = publish(event);
    if (status.ok()) return;
    if (status.code() == ErrorCode::kInvalidArgument) {
      logf("Olay hesaba yazılamadı (%s), bırakıldı", status.message());
      return;
    }
    logf("Olay hesaba yazılamadı (%s), tekrar denenecek", status.message());
    if (!SleepFor(clock_, wait, turn.stop())) {
      turn.KeepForNextStart();
      return;
    }
  }
}

Status AccountPublisher::publish(const Event& event) const {
  std::string uid = fb_.UID();
  if (uid.empty() && event.FromEarlierRun) {
    // An event that an earlier run left can come up before the stored
    // session is restored at start. Asking for a token restores it here;
    // with no stored session the event is consumed like any other.
    Result<std::string> token = fb_.token();
    if (!token) return IsAuthError(token.error()) ? Status::Ok() : token.error();
    uid = fb_.UID();
  }
  if (uid.empty()) return Status::Ok();
  return fb_.CreateDocument(DocumentPath{"users", uid, "events"}, event.DocumentID,
                            EventDocument(event, device_id_, language_));
}

}  // namespace vigla
