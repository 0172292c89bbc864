#include "jobfiles/gcode_download.h"

#include "base/log.h"
#include "base/num.h"
#include "jobfiles/gcode_stats.h"

namespace vigla {
namespace {

// Passes the data on and keeps the first read error: the statistics parser
// ends its pass at an error like at the end of the file, and the figures of
// a file cut short must not count.
class ErrorKeepingReader : public ByteReader {
 public:
  explicit ErrorKeepingReader(ByteReader& data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override {
    Result<size_t> read = data_.Read(buf, n);
    if (!read && error_.ok()) error_ = read.error();
    return read;
  }
  const Status& error() const { return error_; }

 private:
  ByteReader& data_;
  Status error_;
};

bool EndsWithGcode(std::string_view name) {
  constexpr std::string_view kSuffix = ".gcode";
  if (name.size() < kSuffix.size()) return false;
  std::string_view tail = name.substr(name.size() - kSuffix.size());
  for (size_t i = 0; i < kSuffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != kSuffix[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> GcodeCandidates(std::string_view file_name) {
  std::string_view name = TrimSpace(file_name);
  // Names inside the job's archive ("Metadata/plate_1.gcode") are not files
  // on the printer's storage.
  if (!EndsWithGcode(name) || name.substr(0, 9) == "Metadata/" || !IsSafeFtpArgument(name)) return {};
  std::vector<std::string> paths;
  if (name.front() == '/') paths.emplace_back(name);
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  for (std::string path : {"/cache/" + std::string(base), "/" + std::string(base)}) {
    if (paths.empty() || path != paths.front()) paths.push_back(std::move(path));
  }
  return paths;
}

std::optional<SliceInfo> JobGcodeStats(FtpsConn& conn, const std::string& host, std::string_view file_name,
                                       const FilamentDefaults& defaults) {
  for (const std::string& path : GcodeCandidates(file_name)) {
    std::optional<GcodeStats> stats;
    StreamResult result = conn.Stream("RETR " + path, [&](ByteReader& data, std::optional<uint64_t> /*listed_bytes*/) {
      ErrorKeepingReader reader(data);
      stats = ParseGcode(reader);
      return reader.error();
    });
    if (!result.started) continue;
    if (!result.error.ok()) {
      Logf("G-code indirilemedi (%s): %s", host, result.error.message());
      return std::nullopt;
    }
    if (!stats) return std::nullopt;
    return ToSliceInfo(*stats, defaults);
  }
  return std::nullopt;
}

std::optional<SliceInfo> DownloadJobGcodeStats(const std::string& host, std::string_view access_code,
                                               std::string_view file_name, const FtpsOptions& options,
                                               const FilamentDefaults& defaults) {
  if (GcodeCandidates(file_name).empty()) return std::nullopt;
  Result<FtpsConn> conn = FtpsDial(host, options);
  if (!conn) return std::nullopt;
  if (!conn->Login(access_code).ok()) return std::nullopt;
  return JobGcodeStats(*conn, host, file_name, defaults);
}

}  // namespace vigla
