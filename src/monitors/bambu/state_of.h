#pragma once

// For the tests: the state a monitor holds after one report.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json.h"
#include "monitors/bambu/bambu_state.h"
#include "monitors/bambu/report_reader.h"

namespace vigla {

// The state after a single report whose "print" object is this JSON text.
inline BambuState StateOf(std::string_view print) {
  BambuState report;
  BambuState state;
  if (!ReadReport(std::string(R"({"print":)") + std::string(print) + "}", report)) {
    ADD_FAILURE() << "not a report: " << print;
  }
  MergeReport(state, report);
  return state;
}

inline BambuState StateOf(const JsonObject& print) { return StateOf(ToJson(print).value()); }

// The "ams" object of that state, from the object's JSON text.
inline BambuAms AmsOf(std::string_view ams) { return StateOf(std::string(R"({"ams":)") + std::string(ams) + "}").ams; }

}  // namespace vigla
