#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "creality_sim/printer_sim.h"
#include "tools/bambu_sim/job_script.h"
#include "tools/bambu_sim/simulated_printer.h"
#include "tools/farm/job_steps.h"

namespace vigla::farm {

// A job as the farm plays it: which of the printer's jobs it is, how many
// ticks it prints, and what goes differently.
struct PlayedJob {
  int number = 0;
  int ticks = 30;
  Twist twist = Twist::kNone;
};

// How the printers of one family say each step of a job: every step is one
// message on the wire.
class PrinterVoice {
 public:
  virtual ~PrinterVoice() = default;
  // The twists that this family's printers show.
  virtual std::span<const Twist> Twists() const = 0;
  // The name the printer reports for the job.
  virtual std::string JobName(const PlayedJob& job) const = 0;
  // Sends the message of one step; idle steps between jobs too.
  virtual void Say(const PlayedJob& job, const Step& step) = 0;
};

// A Bambu printer's reports through its broker. Jobs come from `catalogue`
// in turn (their files are on the printer's FTP server), each with a task id
// of its own made from the farm's start time, so that no two jobs of any
// run share the de-duplication keys they lead to.
std::unique_ptr<PrinterVoice> BambuVoice(std::shared_ptr<sim::SimulatedPrinter> printer,
                                         std::vector<sim::SimJob> catalogue, WallTime farm_start,
                                         std::chrono::milliseconds tick);

// A Creality printer's state messages to its clients, in the wire form
// given; file names carry the farm's start time for the same reason.
std::unique_ptr<PrinterVoice> CrealityVoice(std::shared_ptr<sim::CrealityPrinterSim> printer, sim::Wire wire,
                                            WallTime farm_start, std::chrono::milliseconds tick);

}  // namespace vigla::farm
