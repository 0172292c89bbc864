#pragma once

#include "base/json.h"
#include "monitors/printer_info.h"

namespace vigla {

// What every printer monitor does. The supervisor builds one per watched
// printer, starts it once, feeds it record updates and stops it when the
// printer goes away. While running, a monitor hands its events and live job
// snapshots to the event hub.
class Monitor {
 public:
  virtual ~Monitor() = default;

  // A copy of the current record. Only the supervisor changes the record,
  // under its own lock, so reading it needs no lock of the monitor's.
  virtual PrinterInfo Printer() const = 0;

  // Replaces the record under the monitor's lock. Called only with a record
  // whose key, ip and access_code equal the current ones; the connection is
  // left as it is.
  virtual void SetPrinter(PrinterInfo printer) = 0;

  // Starts the background work (connection, reading, polling) and returns at
  // once. Called exactly once, right after construction.
  virtual void Start() = 0;

  // Closes the connection and makes the monitor's tasks finish; returns
  // promptly. A stopped monitor is never started again.
  virtual void Stop() = 0;

  // A fresh snapshot for the panel (see BuildSummary), built under the
  // monitor's lock.
  virtual JsonObject Summary() const = 0;
};

}  // namespace vigla
