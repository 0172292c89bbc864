#include "tools/farm/voices.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>

#include "base/wall_time.h"
#include "creality_sim/job_script.h"

namespace vigla::farm {
namespace {

// The camera module's first-layer warning of the captured X1 report (module
// 0C00), raised as serious so that it reaches the user.
constexpr uint32_t kWarningAttr = 0x0C000300;
constexpr uint32_t kWarningCode = 0x00020007;
// The "print_error" that a failed Bambu job leaves.
constexpr int64_t kBambuFailure = 0x0300400C;
// The error code a Creality printer reports on a failed job.
constexpr int64_t kCrealityFailure = 2002;
// A spool without a tag, as the AMS reports it.
constexpr char kNoTag[] = "00000000000000000000000000000000";

int64_t Seconds(const PlayedJob& job, std::chrono::milliseconds tick) {
  return std::max<int64_t>(1, (job.ticks * tick).count() / 1000);
}

// About a layer every three ticks.
int LayersOf(const PlayedJob& job) { return 10 + job.ticks / 3; }

// Temperatures wander by half a degree from one report to the next.
double Wobble(int64_t& count) { return (++count % 2) * 0.5; }

class Bambu : public PrinterVoice {
 public:
  Bambu(std::shared_ptr<sim::SimulatedPrinter> printer, std::vector<sim::SimJob> catalogue, WallTime start,
        std::chrono::milliseconds tick)
      : printer_(std::move(printer)), catalogue_(std::move(catalogue)), start_(UnixSeconds(start)), tick_(tick) {}

  std::span<const Twist> Twists() const override {
    static constexpr std::array kTwists{Twist::kNone,    Twist::kPause, Twist::kRunOut,
                                        Twist::kWarning, Twist::kNone,  Twist::kFailure};
    return kTwists;
  }

  std::string JobName(const PlayedJob& job) const override { return JobOf(job).subtask_name; }

  void Say(const PlayedJob& played, const Step& step) override {
    const sim::SimJob job = JobOf(played);
    const int percent = static_cast<int>(step.done * 100);
    switch (step.beat) {
      case Beat::kIdle:
        printer_->Report(Temperatures());
        return;
      case Beat::kStart:
        hot_ = true;
        printer_->Report(sim::Prepare(job));
        return;
      case Beat::kProgress:
        printer_->Report(sim::Printing(job, percent));
        return;
      case Beat::kPause:
        printer_->Report(sim::PausedByUser());
        return;
      case Beat::kResume: {
        JsonObject resumed = sim::Printing(job, percent);
        resumed.insert_or_assign("print_error", 0);
        printer_->Report(resumed);
        return;
      }
      case Beat::kRunOut:
        printer_->Report(sim::RanOut());
        return;
      case Beat::kSpoolOut:
      case Beat::kSpoolIn: {
        // The first tray of the first AMS; a printer without one feeds from
        // its external spool, whose change it does not report.
        const JsonObject state = printer_->State();
        const JsonObject* ams = ObjectMember(state, "ams");
        const JsonArray* units = ams != nullptr ? ArrayMember(*ams, "ams") : nullptr;
        if (units == nullptr || units->empty()) {
          printer_->Report(Temperatures());
        } else if (step.beat == Beat::kSpoolOut) {
          printer_->Report(sim::SpoolRemoved(*ams, 0, 0));
        } else {
          printer_->Report(sim::SpoolInserted(*ams, 0, 0, kNoTag));
        }
        return;
      }
      case Beat::kWarning:
        printer_->Report(sim::Warnings({{kWarningAttr, kWarningCode}}));
        return;
      case Beat::kWarningGone:
        printer_->Report(sim::Warnings({}));
        return;
      case Beat::kFinish:
        hot_ = false;
        printer_->Report(sim::Finished());
        return;
      case Beat::kFailure:
        hot_ = false;
        printer_->Report(sim::Failed(kBambuFailure));
        return;
    }
  }

 private:
  sim::SimJob JobOf(const PlayedJob& played) const {
    sim::SimJob job = catalogue_[static_cast<size_t>(played.number) % catalogue_.size()];
    job.task_id = fmt::format("{}{:04d}", start_, played.number % 10000);
    job.minutes = static_cast<int>(std::max<int64_t>(1, Seconds(played, tick_) / 60));
    job.layers = LayersOf(played);
    return job;
  }

  JsonObject Temperatures() {
    const double wobble = Wobble(reports_);
    return JsonObject{{"nozzle_temper", (hot_ ? 220.0 : 25.0) + wobble}, {"bed_temper", (hot_ ? 60.0 : 23.0) + wobble}};
  }

  const std::shared_ptr<sim::SimulatedPrinter> printer_;
  const std::vector<sim::SimJob> catalogue_;
  const int64_t start_;
  const std::chrono::milliseconds tick_;
  bool hot_ = false;
  int64_t reports_ = 0;
};

class Creality : public PrinterVoice {
 public:
  Creality(std::shared_ptr<sim::CrealityPrinterSim> printer, sim::Wire wire, WallTime start,
           std::chrono::milliseconds tick)
      : printer_(std::move(printer)), wire_(wire), start_(UnixSeconds(start)), tick_(tick) {}

  std::span<const Twist> Twists() const override {
    static constexpr std::array kTwists{Twist::kNone, Twist::kRunOut, Twist::kNone, Twist::kFailure};
    return kTwists;
  }

  std::string JobName(const PlayedJob& job) const override {
    static constexpr std::array<const char*, 4> kNames{"cable_clip", "phone_stand", "gear_box", "lid"};
    return fmt::format("{}-{}-{}.gcode", kNames[static_cast<size_t>(job.number) % kNames.size()], start_, job.number);
  }

  void Say(const PlayedJob& job, const Step& step) override {
    const std::string path = "/usr/data/printer_data/gcodes/" + JobName(job);
    const int64_t seconds = Seconds(job, tick_);
    const double used_mm = 2000 + 1500 * (job.number % 4);
    const int64_t run = static_cast<int64_t>(static_cast<double>(seconds) * step.done);
    switch (step.beat) {
      case Beat::kStart: {
        hot_ = true;
        // A 1.75 mm PLA filament weighs about 2.98 g a metre.
        printer_->SetFileList(JsonArray{sim::FileEntry(path, used_mm * 0.00298, seconds)});
        JsonObject started = sim::JobStarted(path, seconds);
        started.merge(JsonObject{{"layer", 0}, {"TotalLayer", LayersOf(job)}});
        started.merge(Temperatures());
        if (failed_) started.merge(sim::PrinterError(0));
        failed_ = false;
        printer_->Push(std::move(started), wire_);
        return;
      }
      case Beat::kProgress:
      case Beat::kResume: {
        JsonObject progress = sim::JobProgress(step.done * 100, run, seconds - run, used_mm * step.done);
        progress.insert_or_assign("layer", static_cast<int64_t>(LayersOf(job) * step.done));
        // A printing nozzle is hot: the state on connect says 21.5 °C.
        progress.merge(Temperatures());
        printer_->Push(std::move(progress), wire_);
        return;
      }
      case Beat::kRunOut:
        printer_->Push(sim::FilamentRunOut(), wire_);
        return;
      case Beat::kSpoolIn:
        printer_->Push(sim::FilamentLoaded(), wire_);
        return;
      case Beat::kFinish:
        hot_ = false;
        printer_->AddHistoryEntry(sim::HistoryEntry(path, used_mm, seconds));
        printer_->Push(sim::JobFinished(seconds, used_mm), wire_);
        return;
      case Beat::kFailure: {
        hot_ = false;
        failed_ = true;
        JsonObject stopped{{"state", 4}, {"deviceState", 0}};
        stopped.merge(sim::PrinterError(kCrealityFailure));
        printer_->Push(std::move(stopped), wire_);
        return;
      }
      case Beat::kIdle:
      case Beat::kSpoolOut:
      case Beat::kPause:
      case Beat::kWarning:
      case Beat::kWarningGone:
        printer_->Push(Temperatures(), wire_);
        return;
    }
  }

 private:
  JsonObject Temperatures() {
    const double wobble = Wobble(reports_);
    return JsonObject{{"nozzleTemp", (hot_ ? 220.0 : 21.5) + wobble}, {"bedTemp0", (hot_ ? 60.0 : 22.0) + wobble}};
  }

  const std::shared_ptr<sim::CrealityPrinterSim> printer_;
  const sim::Wire wire_;
  const int64_t start_;
  const std::chrono::milliseconds tick_;
  bool hot_ = false;
  bool failed_ = false;
  int64_t reports_ = 0;
};

}  // namespace

std::unique_ptr<PrinterVoice> BambuVoice(std::shared_ptr<sim::SimulatedPrinter> printer,
                                         std::vector<sim::SimJob> catalogue, WallTime farm_start,
                                         std::chrono::milliseconds tick) {
  return std::make_unique<Bambu>(std::move(printer), std::move(catalogue), farm_start, tick);
}

std::unique_ptr<PrinterVoice> CrealityVoice(std::shared_ptr<sim::CrealityPrinterSim> printer, sim::Wire wire,
                                            WallTime farm_start, std::chrono::milliseconds tick) {
  return std::make_unique<Creality>(std::move(printer), wire, farm_start, tick);
}

}  // namespace vigla::farm
