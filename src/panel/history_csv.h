#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/run_history.h"

namespace vigla {

// One field of the history's CSV, quoted as RFC 4180 asks when it holds the
// separator ";", a quote or a line break. A text that came from a printer
// and begins with "=", "+", "-" or "@" gets a "'" in front, so that a
// spreadsheet shows it rather than run it as a formula.
std::string CsvField(std::string_view text, bool from_printer);

// A number with a decimal comma and `decimals` places, as a Turkish
// spreadsheet reads a number.
std::string DecimalComma(double value, int decimals);

// The Turkish word the panel and the CSV use for a run's outcome.
std::string_view OutcomeWord(std::string_view outcome);

// The whole CSV of `runs`: a byte-order mark, a header line, one line per
// run, CRLF after each; printers by their names in `names`, by their keys
// when not there. Start and end in the agent's local time.
std::string HistoryCsv(const std::vector<HistoryRun>& runs, const std::map<std::string, std::string>& names);

}  // namespace vigla
