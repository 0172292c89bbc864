#include "events/pending_events.h"

#include "account/firestore_value.h"
#include "base/files.h"
#include "base/json.h"

namespace vigla {

Result<std::string> EncodePendingEvent(const Event& event) {
  JsonObject entry{
      {"type", event.type}, {"printerId", event.printer_id},           {"printerName", event.printer_name},
      {"body", event.body}, {"created", FormatRfc3339(event.created)},
  };
  if (!event.slot.empty()) entry.emplace("slot", event.slot);
  if (event.cancelled) entry.emplace("cancelled", true);
  if (!event.document_id.empty()) entry.emplace("documentId", event.document_id);
  if (event.job) entry.emplace("job", EncodeValue(JsonValue(*event.job)));
  return ToJson(JsonValue(std::move(entry)));
}

namespace {

std::optional<Event> DecodeEntry(const JsonValue& item, std::string_view device_id) {
  if (!item.IsObject()) return std::nullopt;
  const JsonObject& entry = item.AsObject();
  Result<JsonTime> created = ParseRfc3339(TextMember(entry, "created"));
  if (!created) return std::nullopt;
  Event event;
  event.type = TextMember(entry, "type");
  event.printer_id = TextMember(entry, "printerId");
  event.printer_name = TextMember(entry, "printerName");
  event.body = TextMember(entry, "body");
  event.slot = TextMember(entry, "slot");
  const JsonValue* cancelled = Member(entry, "cancelled");
  event.cancelled = cancelled != nullptr && cancelled->IsBool() && cancelled->AsBool();
  if (const JsonValue* job = Member(entry, "job")) {
    JsonValue decoded = DecodeExactValue(*job);
    if (decoded.IsObject()) event.job = std::make_shared<const JsonObject>(std::move(decoded.AsObject()));
  }
  event.created = *created;
  event.document_id = TextMember(entry, "documentId");
  if (event.document_id.empty()) event.document_id = EventDocumentID(device_id, "", event.created);
  return event;
}

}  // namespace

std::optional<Event> DecodePendingEvent(std::string_view text, std::string_view device_id) {
  Result<JsonValue> parsed = ParseJson(text);
  if (!parsed) return std::nullopt;
  return DecodeEntry(*parsed, device_id);
}

std::vector<Event> DecodePendingEvents(std::string_view text, std::string_view device_id) {
  std::vector<Event> events;
  Result<JsonValue> parsed = ParseJson(text);
  if (!parsed || !parsed->IsArray()) return events;
  for (const JsonValue& item : parsed->AsArray()) {
    std::optional<Event> event = DecodeEntry(item, device_id);
    if (!event) continue;
    event->from_earlier_run = true;
    events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace vigla
