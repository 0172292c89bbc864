#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "events/event.h"

namespace vigla {

// One event as the outbox keeps it, and as agents before the database kept
// it in their pending file: a compact JSON object with the members
// "body", "created" (RFC 3339 UTC), "documentId" (left out when empty),
// "job" (the live job object in the
// document store's typed value form, so that integers and points in time
// keep their kind; left out when absent), "printerId", "printerName",
// "slot" (left out when empty) and "type", in byte order. Fails when the
// job holds a number that JSON cannot represent.
Result<std::string> EncodePendingEvent(const Event& event);

// One event as EncodePendingEvent wrote it; none when the text is not an
// object or carries no valid "created" time. An event without a document id
// gets EventDocumentID of `device_id`, no key and its "created" time.
std::optional<Event> DecodePendingEvent(std::string_view text, std::string_view device_id);

// The events of a pending file, in order, each marked from_earlier_run. Items
// that are not objects or carry no valid "created" time are skipped; a text
// that is not a JSON array gives none. An event written before events kept
// their document id gets EventDocumentID of `device_id`, no key (the file
// never held it) and its "created" time.
std::vector<Event> DecodePendingEvents(std::string_view text, std::string_view device_id);

}  // namespace vigla
