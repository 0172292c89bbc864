/*
 * Builds the events a printer's reports give rise to, with their texts and the keys by which
 * repeats are told apart. Each function words its event and passes it through Make; the printer's
 * id and name are left empty for the caller to fill in. Keys for an end or a run-out rest on the
 * task id alone, so telling one twice gives the same key, while the others also hold a time.
 */
#include "monitors/bambu/bambu_events.h"

#include <fmt/printf.h>
#include <memory>

#include "base/wall_time.h"
#include "monitors/live_job.h"

namespace vigla {
namespace {

Event Make(std::string_view type, std::string body, std::string dedup_key) {
  Event event;
  event.type = std::string(type);
  event.body = std::move(body);
  event.dedup_key = std::move(dedup_key);
  return event;
}

}  // namespace

Event FinishedEvent(const std::string& printer_key, const ReportFacts& facts, double used_grams, JsonObject job) {
  std::string body = used_grams > 0 ? facts.subtask + " · " + GramsText(used_grams) : facts.subtask;
  Event event = Make(kPrintFinished, std::move(body), printer_key + "|finish|" + facts.task_id);
  event.job = std::make_shared<const JsonObject>(std::move(job));
  return event;
}

Event FailedEvent(const std::string& printer_key, const ReportFacts& facts, std::optional<JsonObject> job) {
  Event event = Make(kPrintError, facts.subtask, printer_key + "|failed|" + facts.task_id);
  if (job) event.job = std::make_shared<const JsonObject>(std::move(*job));
  return event;
}

// The whole-number division puts pauses of one job within the same 300 seconds under one key:
// 1728000060 and 1728000299 both give 5760000, 1728000300 gives 5760001.
Event PausedEvent(const std::string& printer_key, const ReportFacts& facts, WallTime now) {
  return Make(kPrintPaused, facts.subtask,
              fmt::sprintf("%s|pause|%s|%d", printer_key, facts.task_id, UnixSeconds(now) / 300));
}

Event RunOutEvent(const std::string& printer_key, const ReportFacts& facts) {
  return Make(kFilamentOut, facts.subtask, printer_key + "|runout|" + facts.task_id);
}

Event HmsEvent(const std::string& printer_key, const std::string& run, const std::string& code, WallTime told) {
  return Make(kHms, "HMS " + code, fmt::sprintf("%s|hms|%s|%s|%d", printer_key, code, run, UnixSeconds(told)));
}

Event SpoolChangedEvent(const std::string& printer_key, const std::string& printer_name, const std::string& slot,
                        const std::string& label, WallTime now) {
  Event event =
      Make(kSpoolChanged, fmt::sprintf("%s · %s: hangi makarayı taktın? Uygulamada seç.", printer_name, label),
           fmt::sprintf("%s|slot|%s|%d", printer_key, slot, UnixSeconds(now) / 60));
  event.slot = slot;
  return event;
}

}  // namespace vigla
