#include "tools/farm/farm.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>
#include <thread>

#include "base/files.h"
#include "base/open_files.h"
#include "base/random.h"
#include "jobfiles/testing/test_certificate.h"
#include "monitors/printer_info.h"
#include "monitors/printer_list.h"
#include "tools/bambu_sim/job_files.h"
#include "tools/bambu_sim/reports.h"
#include "tools/farm/player.h"

namespace vigla::farm {
namespace {

// The captured full reports the Bambu printers begin from, in turn: each
// printer is one of these models, with its AMS units and spools.
struct Model {
  const char* report;
  const char* name;
  const char* serial_prefix;
};
constexpr Model kBambuModels[] = {
    {"bambu_x1c_pushall_finish_4ams_mapping.json", "X1C", "00M09A"},
    {"bambu_p1p_pushall_failed_1ams.json", "P1P", "01S00A"},
    {"bambu_p1p_pushall_finish_noams.json", "P1P", "01S00A"},
};

// Real job files: a Bambu Studio 3MF of an X1C job and the whole G-code of
// an A1 mini job (see src/jobfiles/testdata/README.txt).
constexpr char k3mfFile[] = "bambu_x1c_xmas_pud_bs010707.gcode.3mf";
constexpr char kGcodeFile[] = "bambu_gcode_a1mini_bs020400_full_single_tpu.gcode";

// A cloud print (the archive in /cache), a LAN print of a 3MF and a LAN
// print of plain G-code: the three ways the agent finds a job's figures.
std::vector<sim::SimJob> BambuCatalogue() {
  return {{"Xmas Pud", "/data/Metadata/plate_1.gcode", "0", 30},
          {"Gift box", "Gift box.gcode.3mf", "0", 30},
          {"TPU sample", "TPU sample.gcode", "0", 30}};
}

bool IsPlainGcode(const sim::SimJob& job) {
  return job.gcode_file.size() > 6 && job.gcode_file.ends_with(".gcode") &&
         job.gcode_file.rfind("/data/Metadata/", 0) != 0;
}

std::string AccessCode() {
  std::string code;
  for (char byte : RandomBytes(8)) code += static_cast<char>('0' + static_cast<unsigned char>(byte) % 10);
  return code;
}

// A captured report with its printer switched on afresh: idle, no job, so
// that no one goes looking for the captured job's files.
JsonObject Idle(JsonObject report) {
  const JsonObject idle{{"gcode_state", "IDLE"}, {"subtask_name", ""},     {"gcode_file", ""}, {"task_id", "0"},
                        {"mc_percent", 0},       {"mc_remaining_time", 0}, {"print_error", 0}};
  for (const auto& [name, value] : idle) report.insert_or_assign(name, value);
  return report;
}

Status Interrupted() { return Error(ErrorCode::kUnavailable, "interrupted"); }

}  // namespace

Result<std::vector<std::string>> LoopbackAddresses(const std::string& first, int count) {
  boost::system::error_code ec;
  const asio::ip::address_v4 start = asio::ip::make_address_v4(first, ec);
  if (ec || start.to_uint() >> 24 != 127) {
    return Error(ErrorCode::kInvalidArgument, first + " is not a loopback address (127.x.y.z)");
  }
  std::vector<std::string> addresses;
  for (uint32_t at = start.to_uint(); static_cast<int>(addresses.size()) < count; ++at) {
    if (at >> 24 != 127) {
      return Error(ErrorCode::kInvalidArgument,
                   fmt::format("{} printers from {} run past the loopback range", count, first));
    }
    const uint32_t last = at & 0xff;
    if (last != 0 && last != 255) addresses.push_back(asio::ip::address_v4(at).to_string());
  }
  return addresses;
}

Result<std::unique_ptr<Farm>> Farm::Start(FarmOptions options) {
  if (options.bambu < 0 || options.creality < 0 || options.bambu + options.creality == 0) {
    return Error(ErrorCode::kInvalidArgument, "a farm needs at least one printer");
  }
  if (options.tick <= std::chrono::milliseconds::zero() || options.loop_threads < 1) {
    return Error(ErrorCode::kInvalidArgument, "the tick and the loop threads must be positive");
  }
  if (::geteuid() != 0) {
    return Error(ErrorCode::kUnavailable,
                 fmt::format("the farm needs root: its printers listen on ports {}, {} and {} of loopback addresses "
                             "(run it with sudo)",
                             kBambuMqttPort, kBambuFtpPort, kCrealityPort));
  }
  // The broker and the printers hold one or two sockets per printer: a big
  // farm needs more than the usual limit of 1024.
  if (Status raised = RaiseOpenFileLimit(); !raised.ok()) return raised;
  std::unique_ptr<Farm> farm(new Farm());
  farm->started_ = RealClock().WallNow();
  farm->loop_ = std::make_unique<EventLoop>(options.loop_threads);
  if (Status s = farm->StartBambu(options); !s.ok()) return s;
  if (Status s = farm->StartCreality(options); !s.ok()) return s;
  if (options.play) farm->Play(options);
  return farm;
}

Status Farm::StartBambu(const FarmOptions& options) {
  if (options.bambu == 0) return Status::Ok();
  Result<std::vector<std::string>> addresses = LoopbackAddresses(options.first_bambu_address, options.bambu);
  if (!addresses) return addresses.error();
  std::vector<sim::BrokerListener> listeners;
  for (int i = 0; i < options.bambu; ++i) {
    const Model& model = kBambuModels[i % std::size(kBambuModels)];
    FarmPrinter printer{std::string(kKindBambu),
                        i,
                        fmt::format("farm-bambu-{:02d}", i + 1),
                        fmt::format("{} {:02d}", model.name, i + 1),
                        (*addresses)[static_cast<size_t>(i)],
                        fmt::format("{}{:09d}", model.serial_prefix, i + 1),
                        AccessCode()};
    listeners.push_back({printer.address, kBambuMqttPort, printer.access_code});
    printers_.push_back(std::move(printer));
  }
  const testing::TestCertificate& certificate = testing::ThrowAwayCertificate();
  Result<std::unique_ptr<sim::MosquittoBroker>> broker =
      sim::MosquittoBroker::Start(std::move(listeners), certificate.cert_pem, certificate.key_pem);
  if (!broker) return broker.error();
  broker_ = std::move(*broker);

  bambu_jobs_ = BambuCatalogue();
  if (options.serve_job_files) {
    Result<std::string> archive = ReadFile(JoinPath(VIGLA_FARM_JOB_FILES_DIR, k3mfFile));
    if (!archive) return archive.error();
    Result<std::string> gcode = ReadFile(JoinPath(VIGLA_FARM_JOB_FILES_DIR, kGcodeFile));
    if (!gcode) return gcode.error();
    for (const FarmPrinter& printer : printers_) {
      if (options.interrupted != nullptr && *options.interrupted) return Interrupted();
      testing::VsftpdConfig config;
      config.access_code = printer.access_code;
      config.listen_address = printer.address;
      config.port = kBambuFtpPort;
      config.max_bytes_per_second = options.ftp_max_bytes_per_second;
      Result<std::unique_ptr<testing::VsftpdServer>> ftp = testing::VsftpdServer::Start(config);
      if (!ftp) return ftp.error();
      for (const sim::SimJob& job : bambu_jobs_) {
        Status served =
            IsPlainGcode(job) ? sim::ServeJobGcode(**ftp, job, *gcode) : sim::ServeJobArchive(**ftp, job, *archive);
        if (!served.ok()) return served;
      }
      ftp_.push_back(std::move(*ftp));
    }
  }

  for (const FarmPrinter& printer : printers_) {
    const Model& model = kBambuModels[static_cast<size_t>(printer.index) % std::size(kBambuModels)];
    auto simulated = sim::SimulatedPrinter::Create(
        loop_->Executor(), RealClock(),
        {printer.serial, printer.address, kBambuMqttPort, printer.access_code, Idle(sim::LoadReport(model.report))});
    simulated->Start();
    bambu_.push_back(std::move(simulated));
  }
  // Each printer's broker connection is up quickly; a slow machine with
  // many printers gets more time.
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(30) + std::chrono::milliseconds(100) * options.bambu;
  for (const auto& printer : bambu_) {
    while (!printer->Ready()) {
      if (options.interrupted != nullptr && *options.interrupted) return Interrupted();
      if (std::chrono::steady_clock::now() > give_up) {
        return Error(ErrorCode::kTimeout, "printer " + printer->Serial() + " did not connect to the broker");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return Status::Ok();
}

Status Farm::StartCreality(const FarmOptions& options) {
  if (options.creality == 0) return Status::Ok();
  Result<std::vector<std::string>> addresses = LoopbackAddresses(options.first_creality_address, options.creality);
  if (!addresses) return addresses.error();
  for (int i = 0; i < options.creality; ++i) {
    FarmPrinter printer{std::string(kKindCreality),
                        i,
                        fmt::format("farm-creality-{:02d}", i + 1),
                        fmt::format("K1C {:02d}", i + 1),
                        (*addresses)[static_cast<size_t>(i)],
                        "",
                        ""};
    sim::CrealityPrinterSim::Options sim_options;
    sim_options.address = asio::ip::make_address_v4(printer.address);
    sim_options.port = kCrealityPort;
    sim_options.heart_beat = std::chrono::seconds(10);
    Result<std::shared_ptr<sim::CrealityPrinterSim>> simulated =
        sim::CrealityPrinterSim::Start(loop_->Executor(), sim_options);
    if (!simulated) return simulated.error();
    creality_.push_back(std::move(*simulated));
    printers_.push_back(std::move(printer));
  }
  return Status::Ok();
}

void Farm::Play(const FarmOptions& options) {
  const auto total = static_cast<int64_t>(printers_.size());
  auto spawn = [&](std::shared_ptr<PrinterVoice> voice, size_t slot) {
    const FarmPrinter& printer = printers_[slot];
    const std::chrono::milliseconds phase =
        options.spread_ticks ? options.tick * static_cast<int64_t>(slot) / total : std::chrono::milliseconds::zero();
    StepListener listener;
    if (options.listener) {
      listener = [told = options.listener, &printer, voice = voice.get()](const PlayedJob& job, const Step& step) {
        told(printer, voice->JobName(job), step);
      };
    }
    // A fault in the simulation must show, not be swallowed.
    asio::co_spawn(
        MakeLoopStrand(loop_->Executor()),
        PlayForever(voice, printer.index, options.tick, phase, options.long_jobs, std::move(listener), playing_),
        [](std::exception_ptr failure) {
          if (failure) std::rethrow_exception(failure);
        });
  };
  for (size_t i = 0; i < bambu_.size(); ++i) {
    spawn(BambuVoice(bambu_[i], bambu_jobs_, started_, options.tick), i);
  }
  for (size_t i = 0; i < creality_.size(); ++i) {
    // Half of them write numbers as text, as much of the firmware does.
    sim::Wire wire;
    wire.numbers_as_text = i % 2 == 1;
    spawn(CrealityVoice(creality_[i], wire, started_, options.tick), bambu_.size() + i);
  }
}

Farm::~Farm() {
  *playing_ = false;
  for (const auto& printer : bambu_) printer->Stop();
  for (const auto& printer : creality_) printer->Stop();
  if (loop_) loop_->Stop();
  bambu_.clear();
  creality_.clear();
  loop_.reset();
  ftp_.clear();
  broker_.reset();
}

JsonArray Farm::PrinterDocuments() const {
  JsonArray documents;
  for (const FarmPrinter& printer : printers_) {
    JsonObject document{{"id", printer.id},
                        {"customName", printer.name},
                        {"ipAddress", printer.address},
                        {"isInFarm", true},
                        {"isMonitored", true}};
    if (printer.kind == kKindBambu) {
      document.emplace("networkType", std::string(kBambuNetworkType));
      document.emplace("serialNumber", printer.serial);
      document.emplace("accessCode", printer.access_code);
    } else {
      document.emplace("networkType", std::string(kCrealityNetworkType));
    }
    documents.emplace_back(std::move(document));
  }
  return documents;
}

Status Farm::WritePrintersFile(const std::string& path) const {
  Result<std::string> text = ToIndentedJson(PrinterDocuments());
  if (!text) return text.error();
  return WriteFileAtomic(path, *text + "\n");
}

}  // namespace vigla::farm
