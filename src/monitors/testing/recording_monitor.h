#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include "base/json.h"
#include "base/mutex.h"
#include "monitors/monitor.h"

namespace vigla {

// Stands in for a printer monitor where the tests look at the other side of
// the contract (the supervisor, the panel): it counts what it is told and
// summarises the printer as the test says, {"name": …} unless told.
class RecordingMonitor : public Monitor {
 public:
  using SummaryOf = std::function<JsonObject(const PrinterInfo&)>;

  explicit RecordingMonitor(PrinterInfo printer, SummaryOf summary = NameOnly)
      : summary_(std::move(summary)), printer_(std::move(printer)) {}
  PrinterInfo Printer() const override {
    MutexLock lock(mu_);
    return printer_;
  }
  void SetPrinter(PrinterInfo printer) override {
    MutexLock lock(mu_);
    printer_ = std::move(printer);
    ++updates;
  }
  void Start() override { ++starts; }
  void Stop() override { ++stops; }
  JsonObject Summary() const override { return summary_(Printer()); }

  // Read by the test while a reload on a worker thread may change them.
  std::atomic<int> starts = 0, stops = 0, updates = 0;

 private:
  static JsonObject NameOnly(const PrinterInfo& printer) { return JsonObject{{"name", JsonValue(printer.name)}}; }

  const SummaryOf summary_;
  mutable Mutex mu_;
  PrinterInfo printer_ GUARDED_BY(mu_);
};

}  // namespace vigla
