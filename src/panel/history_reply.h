#pragma once

#include <string>

#include "base/clock.h"
#include "base/status.h"
#include "panel/history_query.h"

namespace vigla {

class Supervisor;

// The history route's reply: a page of ended runs, newest start first, with
// every printer's totals over the last 7 and 30 days and the printers that
// can be chosen. Reads the database: off the event loop.
Result<std::string> HistoryJson(Supervisor& sup, const HistoryQuery& query, WallTime now);

// Every run the filter matches, as the CSV route sends it (HistoryCsv).
Result<std::string> HistoryCsvText(Supervisor& sup, const RunFilter& filter);

}  // namespace vigla
