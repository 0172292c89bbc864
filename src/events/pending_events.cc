#include "events/pending_events.h"

#include "account/firestore_value.h"
#include "base/files.h"
#include "base/json.h"
#include "base/settings.h"

namespace vigla {

std::string pendingPath() { return JoinPath(DataDir(), "pending_events.json"); }

Result<std::string> EncodePendingEvent(const Event& event) {
  JsonObject entry{
      {"type", event.Type},
      {"printerId", event.PrinterID},
      {"printerName", event.PrinterName},
      {"body", event.Body},
      {"created", FormatRfc3339(event.Created)},
  };
  if (!event.Slot.empty()) entry.emplace("slot", event.Slot);
  if (!event.DocumentID.empty()) entry.emplace("documentId", event.DocumentID);
  if (event.Job) entry.emplace("job", encodeValue(JsonValue(*event.Job)));
  return ToJson(JsonValue(std::move(entry)));
}

std::string JoinPendingEvents(const std::vector<std::string_view>& encoded) {
  size_t size = 2 + encoded.size();
  for (std::string_view entry : encoded) size += entry.size();
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::string_view entry : encoded) {
    if (out.size() > 1) out += ',';
    out += entry;
  }
  out += ']';
  return out;
}

std::vector<Event> DecodePendingEvents(std::string_view text, std::string_view device_id) {
  std::vector<Event> events;
  Result<JsonValue> parsed = ParseJson(text);
  if (!parsed || !parsed->is_array()) return events;
  for (const JsonValue& item : parsed->as_array()) {
    if (!item.is_object()) continue;
    const JsonObject& entry = item.as_object();
    Result<JsonTime> created = ParseRfc3339(TextMember(entry, "created"));
    if (!created) continue;
    Event event;
    event.Type = TextMember(entry, "type");
    event.PrinterID = TextMember(entry, "printerId");
    event.PrinterName = TextMember(entry, "printerName");
    event.Body = TextMember(entry, "body");
    event.Slot = TextMember(entry, "slot");
    if (const JsonValue* job = Member(entry, "job")) {
      JsonValue decoded = decodeExactValue(*job);
      if (decoded.is_object()) event.Job = std::make_shared<const JsonObject>(std::move(decoded.as_object()));
    }
    event.Created = *created;
    event.DocumentID = TextMember(entry, "documentId");
    if (event.DocumentID.empty()) event.DocumentID = EventDocumentID(device_id, "", event.Created);
    event.FromEarlierRun = true;
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace vigla
