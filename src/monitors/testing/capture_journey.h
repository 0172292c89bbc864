#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/files.h"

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

}  // namespace vigla
