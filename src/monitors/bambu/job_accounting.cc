// A Bambu job's filament figures and the printer's picture for the panel.

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "jobfiles/job_figures.h"
#include "monitors/bambu/bambu_job.h"
#include "monitors/bambu/bambu_monitor.h"
#include "monitors/bambu/hms.h"

namespace vigla {
namespace {

// Joins the filaments as colour and grams to one decimal, for the log line only; no filaments give
// an empty text.
std::string FilamentList(const SliceInfo& info) {
  std::string list;
  for (const SliceFilament& f : info.filaments) {
    if (!list.empty()) list += ", ";
    list += fmt::sprintf("%s %.1f g", f.color_hex, f.grams);
  }
  return list;
}

}  // namespace

void BambuMonitor::FetchSlice(const BambuJobFiles& files) {
  // A one-filament G-code that names no density is weighed as the loaded spool.
  const PrinterInfo printer = Printer();
  std::optional<SliceInfo> info = FetchJobFigures(ip_, access_code_, files.subtask, files.gcode_file, env_.ftps,
                                                  {printer.density, printer.diameter});
  if (!info) {
    Logf("İş dosyası yerel ağdan okunamadı (%s): %s [%s]", Printer().name, files.subtask, BaseName(files.gcode_file));
    return;
  }
  std::string name;
  {
    MutexLock lock(mu_);
    std::optional<JsonObject> live = detector_.SliceArrived(files.job_key, *info);
    if (!live) return;
    name = p_.name;
    // Kept with the run, so that a restart during the job need not fetch
    // them again; before the live job that shows them, so that nothing can
    // see them written and find them not kept.
    if (std::optional<RunCharge> figures = detector_.FiguresToKeep()) hub_.KeepCharge(std::move(*figures));
    // Under the lock, as every snapshot of the printer (CarryLocked): a
    // status change made before the figures came reaches the writer first.
    hub_.UpdateLiveJob(p_.id, std::move(*live));
  }
  Logf("İş (%s, %s): %.1f g — %s", name, BaseName(files.gcode_file), info->total_grams, FilamentList(*info));
}

JsonObject BambuMonitor::Summary() const {
  MutexLock lock(mu_);
  // Connected is not enough: a connection that has not reported yet shows
  // why the one before ended.
  const bool reporting = connected_ && reason_.Get().empty();
  SummaryValues values =
      BambuSummaryValues(detector_.State(), detector_.Slice(), reporting, last_seen_, detector_.Charge());
  values.offline_reason = reason_.Get();
  SetAttention(values, run_events_.For(values.file), ShowingWarning(detector_.State()));
  // A failed job's name alone does not say what went wrong.
  if (values.status == "failed") {
    if (std::string error = PrintErrorText(detector_.State()); !error.empty()) values.attention += " · " + error;
  }
  return BuildSummary("Bambu", p_, values);
}

}  // namespace vigla
