// Job-file benchmark. Run without arguments:
//
//   build/bench/jobfiles_bench [size in MiB, default 256]
//
// It writes a generated G-code file of that size, then measures, each in a
// fresh process, the best of five runs taken in turns with the reference:
//   1. ParseGcode over the file against `wc -l` over the same file;
//   2. DownloadJobGcodeStats of the file from vsftpd (implicit FTPS, TLS 1.2,
//      loopback) against curl downloading the same file from the same
//      server;
//   3. FetchJobFigures for a report that names the file and no archive, the
//      agent's whole road from the report to the job's figures, against
//      curl downloading the file;
//   4. DownloadJob3MF, ParseSliceInfo and the table of grams by layer from
//      the plate's G-code streamed out of a 3MF archive that stores the same
//      G-code, against curl downloading the archive;
// and prints times, peak memory (RSS) and the ratios. Each runs on a file an
// eighth of the size too, to show that its memory does not grow with the
// file. Every figure includes the table of grams by layer (the file marks
// its layers as Bambu Studio does). The goals: each fetch at most 1.0 ×
// curl, and RSS growth from the eighth to the whole file under 32 MiB.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <zip.h>

#include "jobfiles/gcode_download.h"
#include "jobfiles/gcode_stats.h"
#include "jobfiles/job_archive.h"
#include "jobfiles/job_figures.h"
#include "jobfiles/plate_gcode.h"
#include "jobfiles/testing/vsftpd_server.h"

namespace vigla {
namespace {

constexpr const char* kAccessCode = "12345678";

class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Error(ErrorCode::kIo, std::strerror(errno));
    }
  }

 private:
  int fd_;
};

// Writes G-code shaped like a slicer's: mostly extrusion moves, travels,
// retractions, feature comments and now and then a tool change.
void WriteGcode(const std::string& path, size_t bytes) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fputs("; HEADER_BLOCK_START\n; total filament weight [g] : 1234.56\n; HEADER_BLOCK_END\n", f);
  std::fputs("; filament_colour = #FFFFFF;#000000;#FF0000;#00FF00\n; filament_type = PLA;PLA;PETG;PLA\n", f);
  std::fputs("M83\nG92 E0\n", f);
  uint32_t x = 2463534242u;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  size_t written = 0;
  char line[128];
  unsigned layer = 0;
  while (written < bytes) {
    uint32_t r = next();
    // A layer every 2000 lines or so: a 200 MB file has about 2000 layers.
    if (r % 2000 == 7) {
      int n =
          std::snprintf(line, sizeof line, "; CHANGE_LAYER\n; Z_HEIGHT: %.2f\nM73 L%u\n", 0.2 * (layer + 1), layer + 1);
      ++layer;
      std::fwrite(line, 1, static_cast<size_t>(n), f);
      written += static_cast<size_t>(n);
      continue;
    }
    double px = (r % 25600) / 100.0;
    double py = ((r >> 8) % 25600) / 100.0;
    int n;
    switch (r % 100) {
      case 0:
        n = std::snprintf(line, sizeof line, "M620 S%uA\nT%u\nM621 S%uA\n", r % 4, (r >> 4) % 4, r % 4);
        break;
      case 1:
      case 2:
        n = std::snprintf(line, sizeof line, "; FEATURE: Outer wall\nG1 Z%.2f F720\n", (r % 5000) / 100.0);
        break;
      case 3:
      case 4:
        n = std::snprintf(line, sizeof line, "G1 E-.8 F1800\nG1 X%.3f Y%.3f F30000\nG1 E.8 F1800\n", px, py);
        break;
      default:
        n = std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f E.%05u\n", px, py, (r >> 3) % 99999);
    }
    std::fwrite(line, 1, static_cast<size_t>(n), f);
    written += static_cast<size_t>(n);
  }
  std::fclose(f);
}

// A 3MF archive as the slicer sends it to a printer: the slice information
// and the plate's G-code, stored rather than deflated so that the archive is
// as large as the G-code and quick to make.
void WriteArchive(const std::string& path, const std::string& gcode) {
  static const char kSliceInfo[] =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><config><plate><metadata key=\"index\" value=\"1\"/>"
      "<metadata key=\"weight\" value=\"1234.56\"/><filament id=\"1\" type=\"PLA\" color=\"#FFFFFF\" "
      "used_m=\"410.2\" used_g=\"1234.56\"/></plate></config>";
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  zip_source_t* info = zip ? zip_source_buffer(zip, kSliceInfo, sizeof kSliceInfo - 1, 0) : nullptr;
  zip_source_t* plate = zip ? zip_source_file(zip, gcode.c_str(), 0, -1) : nullptr;
  zip_int64_t plate_index = -1;
  bool ok = info != nullptr && plate != nullptr && zip_file_add(zip, "Metadata/slice_info.config", info, 0) >= 0 &&
            (plate_index = zip_file_add(zip, "Metadata/plate_1.gcode", plate, 0)) >= 0 &&
            zip_set_file_compression(zip, static_cast<zip_uint64_t>(plate_index), ZIP_CM_STORE, 0) == 0 &&
            zip_close(zip) == 0;
  if (!ok) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), zip ? zip_strerror(zip) : "cannot be made");
    std::exit(1);
  }
}

struct Run {
  double seconds = 0;
  double rss_mib = 0;
  int status = 0;
};

// Runs a program in a fresh process with its output sent to /dev/null.
Run RunProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.rss_mib = usage.ru_maxrss / 1024.0;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return run;
}

Run Checked(const std::vector<std::string>& argv) {
  Run run = RunProcess(argv);
  if (run.status != 0) {
    std::fprintf(stderr, "%s failed with status %d\n", argv[0].c_str(), run.status);
    std::exit(1);
  }
  return run;
}

// The best of kRuns runs of each program, taken in turns so that a burst
// of load on the machine hits both alike.
constexpr int kRuns = 5;
std::pair<Run, Run> BestInTurns(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::pair<Run, Run> best;
  for (int i = 0; i < kRuns; ++i) {
    Run ra = Checked(a);
    Run rb = Checked(b);
    if (i == 0 || ra.seconds < best.first.seconds) best.first = ra;
    if (i == 0 || rb.seconds < best.second.seconds) best.second = rb;
  }
  return best;
}

void Print(const char* name, const Run& run, double mib) {
  std::printf("  %-24s %7.3f s  %8.1f MiB/s  peak RSS %6.1f MiB\n", name, run.seconds, mib / run.seconds, run.rss_mib);
}

int ParseFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 2;
  FdReader reader(fd);
  std::optional<SliceInfo> info = ToSliceInfo(ParseGcode(reader));
  ::close(fd);
  if (!info) return 3;
  std::printf("%.2f g in %zu filaments, %zu rows\n", info->total_grams, info->filaments.size(),
              info->layers ? info->layers->layers.size() : 0);
  return 0;
}

int FetchFile(const char* port, const char* name) {
  FtpsOptions options;
  options.port = static_cast<uint16_t>(std::atoi(port));
  std::optional<SliceInfo> info = DownloadJobGcodeStats("127.0.0.1", kAccessCode, name, options);
  if (!info || !info->layers) return 3;
  std::printf("%.2f g in %zu filaments\n", info->total_grams, info->filaments.size());
  return 0;
}

// What a printer's report naming the file leads to: the job's archive
// looked for first, then its G-code streamed through the statistics.
int FetchJob(const char* port, const char* name, const char* scratch_dir) {
  FtpsOptions options;
  options.port = static_cast<uint16_t>(std::atoi(port));
  options.scratch_dir = scratch_dir;
  const std::string subtask = std::filesystem::path(name).stem().string();
  std::optional<SliceInfo> info = FetchJobFigures("127.0.0.1", kAccessCode, subtask, name, options);
  if (!info) return 3;
  std::printf("%.2f g in %zu filaments\n", info->total_grams, info->filaments.size());
  return 0;
}

int FetchArchive(const char* port, const char* subtask, const char* scratch_dir) {
  FtpsOptions options;
  options.port = static_cast<uint16_t>(std::atoi(port));
  options.scratch_dir = scratch_dir;
  std::optional<JobArchive> archive = DownloadJob3MF("127.0.0.1", kAccessCode, subtask, "", options);
  if (!archive) return 3;
  std::optional<SliceInfo> info = ParseSliceInfo(*archive, 1);
  if (!info) return 4;
  AddPlateLayers(*info, *archive, 1, {});
  if (!info->layers) return 5;
  std::printf("%.2f g from a %s archive, %zu rows\n", info->total_grams, archive->file.Get() >= 0 ? "spilled" : "held",
              info->layers->layers.size());
  return 0;
}

int Main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "parse") == 0) return ParseFile(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "fetch") == 0) return FetchFile(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "fetch3mf") == 0) return FetchArchive(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::strcmp(argv[1], "job") == 0) return FetchJob(argv[2], argv[3], argv[4]);
  size_t size_mib = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 256;
  if (size_mib == 0) {
    std::fprintf(stderr, "usage: %s [size in MiB]\n", argv[0]);
    return 2;
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  testing::VsftpdConfig config;
  config.access_code = kAccessCode;
  Result<std::unique_ptr<testing::VsftpdServer>> server = testing::VsftpdServer::Start(config);
  if (!server) {
    std::fprintf(stderr, "vsftpd: %s\n", server.error().message().c_str());
    return 1;
  }
  std::string big = (*server)->Root() + "/cache/big.gcode";
  std::string small = (*server)->Root() + "/cache/small.gcode";
  std::filesystem::create_directories((*server)->Root() + "/cache");
  WriteGcode(big, size_mib << 20);
  WriteGcode(small, (size_mib << 20) / 8);
  ::chmod(big.c_str(), 0644);
  ::chmod(small.c_str(), 0644);
  double mib = static_cast<double>(std::filesystem::file_size(big)) / (1 << 20);
  double small_mib = static_cast<double>(std::filesystem::file_size(small)) / (1 << 20);

  std::printf("G-code statistics over a generated %.1f MiB file (best of %d, each in a fresh process)\n", mib, kRuns);
  Checked({"wc", "-l", big});  // into the page cache
  auto [parse, wc] = BestInTurns({self, "parse", big}, {"wc", "-l", big});
  Run parse_small = Checked({self, "parse", small});
  Print("parseGcode", parse, mib);
  Print("wc -l", wc, mib);
  std::printf("  ratio parseGcode / wc -l: %.2f (time)\n", parse.seconds / wc.seconds);
  std::printf("  parseGcode peak RSS: %.1f MiB on %.1f MiB, %.1f MiB on %.1f MiB\n", parse_small.rss_mib, small_mib,
              parse.rss_mib, mib);

  std::string port = std::to_string((*server)->Port());
  // Where the fetches keep an archive too large for memory, as the agent
  // does in its data directory.
  const std::string scratch_dir = (*server)->Root() + "/agent-data";
  std::filesystem::create_directories(scratch_dir);
  std::string url = fmt::format("ftps://bblp:{}@127.0.0.1:{}/cache/big.gcode", kAccessCode, port);
  std::printf("\nJob-file fetch of the same file from vsftpd over implicit FTPS, TLS 1.2, loopback\n");
  auto [fetch, curl] = BestInTurns({self, "fetch", port, "big.gcode"},
                                   {"curl", "-s", "-S", "--insecure", "--tls-max", "1.2", "-o", "/dev/null", url});
  Run fetch_small = Checked({self, "fetch", port, "small.gcode"});
  Print("DownloadJobGcodeStats", fetch, mib);
  Print("curl", curl, mib);
  std::printf("  ratio DownloadJobGcodeStats / curl: %.2f (time)\n", fetch.seconds / curl.seconds);
  std::printf("  DownloadJobGcodeStats peak RSS: %.1f MiB on %.1f MiB, %.1f MiB on %.1f MiB (growth %.1f MiB)\n",
              fetch_small.rss_mib, small_mib, fetch.rss_mib, mib, fetch.rss_mib - fetch_small.rss_mib);

  std::printf("\nFrom a report naming the same file to its figures: no archive, then the G-code, same server\n");
  auto [job, curl_job] = BestInTurns({self, "job", port, "big.gcode", scratch_dir},
                                     {"curl", "-s", "-S", "--insecure", "--tls-max", "1.2", "-o", "/dev/null", url});
  Print("report to figures", job, mib);
  Print("curl", curl_job, mib);
  std::printf("  ratio report to figures / curl: %.2f (time)\n", job.seconds / curl_job.seconds);

  WriteArchive((*server)->Root() + "/cache/big.3mf", big);
  WriteArchive((*server)->Root() + "/cache/small.3mf", small);
  ::chmod(((*server)->Root() + "/cache/big.3mf").c_str(), 0644);
  ::chmod(((*server)->Root() + "/cache/small.3mf").c_str(), 0644);
  double archive_mib =
      static_cast<double>(std::filesystem::file_size((*server)->Root() + "/cache/big.3mf")) / (1 << 20);
  double small_archive_mib =
      static_cast<double>(std::filesystem::file_size((*server)->Root() + "/cache/small.3mf")) / (1 << 20);
  std::string archive_url = fmt::format("ftps://bblp:{}@127.0.0.1:{}/cache/big.3mf", kAccessCode, port);
  std::printf("\n3MF archive fetch and slice information, same server\n");
  auto [archive, curl_archive] =
      BestInTurns({self, "fetch3mf", port, "big", scratch_dir},
                  {"curl", "-s", "-S", "--insecure", "--tls-max", "1.2", "-o", "/dev/null", archive_url});
  Run archive_small = Checked({self, "fetch3mf", port, "small", scratch_dir});
  Print("DownloadJob3MF + table", archive, archive_mib);
  Print("curl", curl_archive, archive_mib);
  std::printf("  ratio DownloadJob3MF + table / curl: %.2f (time)\n", archive.seconds / curl_archive.seconds);
  std::printf("  DownloadJob3MF + table peak RSS: %.1f MiB on %.1f MiB, %.1f MiB on %.1f MiB (growth %.1f MiB)\n",
              archive_small.rss_mib, small_archive_mib, archive.rss_mib, archive_mib,
              archive.rss_mib - archive_small.rss_mib);
  return 0;
}

}  // namespace
}  // namespace vigla

int main(int argc, char** argv) { return vigla::Main(argc, argv); }
