#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"

namespace vigla {

// Event types, as monitors emit them and as the account stores them.
inline constexpr std::string_view kPrintFinished = "print_finished";
inline constexpr std::string_view kPrintError = "print_error";
inline constexpr std::string_view kPrintPaused = "print_paused";
inline constexpr std::string_view kFilamentOut = "filament_out";
inline constexpr std::string_view kHms = "hms";
inline constexpr std::string_view kSpoolChanged = "spool_changed";

// One noteworthy thing that happened at a printer. The status entry and the
// account document are built member by member from these fields; the JSON
// names are "type", "printerId", "printerName", "body", "slot" (left out when
// empty), "job" (left out when absent) and "created".
struct Event {
  std::string type;
  std::string printer_id;    // ID of the printer's record
  std::string printer_name;  // Name of the record when the event was made
  std::string body;          // one line of detail in Turkish; may be empty
  std::string slot;          // the filament holder a spool change concerns
  // A print_error that is the user's cancel: the apps know the type, the
  // title tells it apart.
  bool cancelled = false;
  // A live job object, typically on a finished job. Shared and never changed
  // after the event is made, so the recent list and the queue copy cheaply.
  std::shared_ptr<const JsonObject> job;
  std::string dedup_key;  // empty: never de-duplicated
  WallTime created{};     // the zero time: set by the hub on intake
  // The identifier of the event's document in the account, fixed by the hub
  // when it accepts the event (EventDocumentID) and kept with it until it is
  // written, so that every attempt, also after a restart, writes the same
  // document.
  std::string document_id;
  // The account user signed in when the hub took the event, kept with it
  // until it is written; empty when none was.
  std::string user_id;
  // When the hub accepted it, by the agent's clock (`created` may come
  // from a printer's): how long it has waited to be published.
  WallTime accepted{};
  // Set by the hub on an event that an earlier run of the agent accepted
  // and left unpublished; never written anywhere.
  bool from_earlier_run = false;

  // The short title in Turkish for the language "tr", in English for any
  // other value; the bare printer name for a type outside the title table.
  std::string Title(std::string_view language) const;
};

// The document identifier of an event: the lower-case hexadecimal SHA-256
// of the device id, the de-duplication key and the acceptance time (RFC 3339
// in UTC with nine fractional digits), joined by line feeds. The same key
// accepted again after it was forgotten makes a new document.
std::string EventDocumentID(std::string_view device_id, std::string_view dedup_key, WallTime accepted);

}  // namespace vigla
