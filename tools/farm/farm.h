#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/event_loop.h"
#include "base/json.h"
#include "base/status.h"
#include "creality_sim/printer_sim.h"
#include "jobfiles/testing/vsftpd_server.h"
#include "tools/bambu_sim/job_script.h"
#include "tools/bambu_sim/mosquitto_broker.h"
#include "tools/bambu_sim/simulated_printer.h"
#include "tools/farm/job_steps.h"
#include "tools/farm/voices.h"

namespace vigla::farm {

// The ports the agent reaches printers on; a farm printer listens on them
// at its own loopback address.
inline constexpr uint16_t kBambuMqttPort = 8883;
inline constexpr uint16_t kBambuFtpPort = 990;
inline constexpr uint16_t kCrealityPort = 9999;

// One printer of the farm, as the printers file and the account describe it.
struct FarmPrinter {
  std::string kind;         // "bambu" or "creality"
  int index = 0;            // within its family
  std::string id;           // the printer document's id
  std::string name;         // "X1C 01", "K1C 02"...
  std::string address;      // its own loopback address
  std::string serial;       // Bambu printers only
  std::string access_code;  // Bambu printers only
};

// Hears each step a printer has just sent (on the farm's loop threads).
using FarmListener = std::function<void(const FarmPrinter& printer, const std::string& job, const Step& step)>;

struct FarmOptions {
  int bambu = 3;
  int creality = 2;
  // The first loopback address of each family; the printers take the ones
  // that follow (addresses ending in .0 or .255 are left out).
  std::string first_bambu_address = "127.1.0.1";
  std::string first_creality_address = "127.2.0.1";
  // Plays jobs on every printer, one message per printer and tick; without
  // it the printers wait for the caller to drive them.
  bool play = true;
  std::chrono::milliseconds tick{1000};
  // One job in three lasts minutes (see ChooseJob): for people watching the
  // panel, not for measuring.
  bool long_jobs = false;
  // Spreads the printers' messages evenly over each tick, as printers
  // switched on at different moments send them; otherwise every printer
  // sends at the start of the tick, all at once.
  bool spread_ticks = false;
  int loop_threads = 1;
  // One vsftpd per Bambu printer serves its job files; without them the
  // agent's job-file downloads fail.
  bool serve_job_files = true;
  // Caps the speed of each job-file transfer; 0 for no cap.
  int ftp_max_bytes_per_second = 0;
  FarmListener listener;
  // Set (from a signal handler, say) to give up a start in progress.
  const std::atomic<bool>* interrupted = nullptr;
};

// A simulated printer farm on this machine's loopback addresses, on the
// printers' own ports (so it needs root): Bambu printers behind one
// mosquitto broker with a TLS listener and a password file per printer,
// their job files on vsftpd with implicit TLS, and Creality printers
// speaking WebSocket. Everything it starts (broker, FTP servers, their
// temporary directories and PAM service files) goes when it goes.
class Farm {
 public:
  // Returns once every printer listens and every Bambu printer is connected
  // to its broker.
  static Result<std::unique_ptr<Farm>> Start(FarmOptions options);
  ~Farm();
  Farm(const Farm&) = delete;
  Farm& operator=(const Farm&) = delete;

  // Bambu printers first, then Creality printers.
  const std::vector<FarmPrinter>& Printers() const { return printers_; }
  // The printer documents as the account holds them ("users/<uid>/printers")
  // and as VIGLA_DEV_PRINTERS_JSON names them: "id", "customName",
  // "ipAddress", "networkType", "isInFarm", "isMonitored", and for Bambu
  // printers "serialNumber" and "accessCode".
  JsonArray PrinterDocuments() const;
  // Writes them as the development printers file (mode 0600: it holds the
  // access codes).
  Status WritePrintersFile(const std::string& path) const;

  // The jobs whose files every Bambu printer's FTP server holds; the farm's
  // own jobs take them in turn. The first is a cloud print of a real 3MF.
  const std::vector<sim::SimJob>& BambuJobs() const { return bambu_jobs_; }

  // The simulated printers themselves, for callers that drive them.
  const std::shared_ptr<sim::SimulatedPrinter>& Bambu(size_t i) const { return bambu_.at(i); }
  const std::shared_ptr<sim::CrealityPrinterSim>& Creality(size_t i) const { return creality_.at(i); }
  // The FTP server of a Bambu printer, while the farm serves job files.
  testing::VsftpdServer& Ftp(size_t i) const { return *ftp_.at(i); }
  // The broker of the Bambu printers; null without any.
  sim::MosquittoBroker* Broker() const { return broker_.get(); }

 private:
  Farm() = default;
  Status StartBambu(const FarmOptions& options);
  Status StartCreality(const FarmOptions& options);
  void Play(const FarmOptions& options);

  WallTime started_{};
  std::vector<FarmPrinter> printers_;
  std::vector<sim::SimJob> bambu_jobs_;
  std::unique_ptr<sim::MosquittoBroker> broker_;
  std::vector<std::unique_ptr<testing::VsftpdServer>> ftp_;
  std::unique_ptr<EventLoop> loop_;
  std::vector<std::shared_ptr<sim::SimulatedPrinter>> bambu_;
  std::vector<std::shared_ptr<sim::CrealityPrinterSim>> creality_;
  std::shared_ptr<std::atomic<bool>> playing_ = std::make_shared<std::atomic<bool>>(true);
};

// `count` consecutive IPv4 loopback addresses from `first`, leaving out
// those that end in .0 or .255; an error for an address outside
// 127.0.0.0/8 or a range that runs past it.
Result<std::vector<std::string>> LoopbackAddresses(const std::string& first, int count);

}  // namespace vigla::farm
