#pragma once

#include <fmt/format.h>
#include <cstddef>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "events/testing/recording_hub.h"

namespace vigla {

// A chain of captured messages that a capture test replays through one
// monitor: each step is a capture file and, for a file of one message per
// line, the line (from 1; 0 for the whole file).
struct CaptureStep {
  std::string file;
  int line = 0;
};

struct CaptureJourney {
  std::string name;
  std::vector<CaptureStep> steps;
};

// The step's text in the folder `dir`: the whole file, or its line.
inline std::string CaptureText(const std::string& dir, const CaptureStep& step) {
  const std::string text = ReadFile(dir + "/" + step.file).value();
  if (step.line == 0) return text;
  size_t begin = 0;
  for (int line = 1; line < step.line; ++line) begin = text.find('\n', begin) + 1;
  return text.substr(begin, text.find('\n', begin) - begin);
}

// What a capture test writes after each step: the step, the monitor's
// summary, then the events and live-job snapshots that `hub` took after the
// first `events_seen` and `live_seen`, which move on past them.
inline std::string DescribeStep(const CaptureStep& step, const JsonObject& summary, const RecordingHub& hub,
                                size_t& events_seen, size_t& live_seen) {
  auto json = [](const JsonObject& object) { return ToJson(object).value(); };
  std::string out =
      step.line == 0 ? fmt::format("-- {}\n", step.file) : fmt::format("-- {}:{}\n", step.file, step.line);
  out += "summary " + json(summary) + "\n";
  const std::vector<Event> events = hub.Events();
  for (; events_seen < events.size(); ++events_seen) {
    const Event& e = events[events_seen];
    out += fmt::format("event {} | {} | {} | {} | {} | {}\n", e.type, e.body, e.dedup_key, e.slot, e.printer_name,
                       e.job ? json(*e.job) : "-");
  }
  const std::vector<std::pair<std::string, JsonObject>> live = hub.LiveJobs();
  for (; live_seen < live.size(); ++live_seen) {
    out += fmt::format("live {} {}\n", live[live_seen].first, json(live[live_seen].second));
  }
  return out;
}

}  // namespace vigla
