#include "monitors/attention.h"

#include "monitors/offline_reason.h"

namespace vigla {
namespace {

constexpr std::string_view kNameSeparator = " — ";

std::string EventText(const Event& event) {
  std::string title = event.Title("tr");
  // The card or row already names the printer.
  const std::string named = std::string(kNameSeparator) + event.printer_name;
  if (title.ends_with(named)) title.resize(title.size() - named.size());
  if (!event.body.empty()) title += " · " + event.body;
  return title;
}

// What a run's status says when none of its events was seen (the agent
// started while it stood so).
std::string_view StatusText(std::string_view status) {
  if (status == "paused") return "Baskı duraklatıldı";
  if (status == "failed") return "Baskı hata verdi";
  if (status == "stopped") return "Baskı durduruldu";
  return {};
}

}  // namespace

void RunEvents::Note(const std::vector<Event>& events, std::string_view file) {
  if (events.empty()) return;
  file_ = file;
  text_ = EventText(events.back());
}

void RunEvents::Clear() {
  file_.clear();
  text_.clear();
}

std::string RunEvents::For(std::string_view file) const { return file == file_ ? text_ : std::string(); }

void SetAttention(SummaryValues& values, std::string_view run_event, std::string_view warning) {
  if (values.status == "offline") {
    const std::string_view reason = OfflineReasonText(values.offline_reason);
    values.attention = reason.empty() ? "Bağlanılıyor…" : reason;
    return;
  }
  if (const std::string_view status = StatusText(values.status); !status.empty()) {
    if (!run_event.empty()) {
      values.attention = run_event;
    } else {
      values.attention = status;
      if (!values.file.empty()) values.attention += " · " + values.file;
    }
    return;
  }
  values.attention = warning;
}

}  // namespace vigla
