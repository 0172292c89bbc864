#include "jobfiles/job_archive.h"

#include <algorithm>

#include "base/files.h"
#include "base/log.h"
#include "base/num.h"

namespace vigla {
namespace {

bool EndsWith3mf(std::string_view name) {
  if (name.size() < 4) return false;
  std::string_view tail = name.substr(name.size() - 4);
  return tail[0] == '.' && (tail[1] | 0x20) == '3' && (tail[2] | 0x20) == 'm' && (tail[3] | 0x20) == 'f';
}

}  // namespace

// The longest name in a listing that is a .3mf file beginning with prefix;
// the first listed among names of equal length.
std::optional<std::string> LongestListedArchive(std::string_view listing, std::string_view prefix) {
  std::optional<std::string> best;
  while (!listing.empty()) {
    size_t lf = listing.find('\n');
    std::string_view line = listing.substr(0, lf);
    listing.remove_prefix(lf == std::string_view::npos ? listing.size() : lf + 1);
    std::string_view name = BaseName(TrimSpace(line));
    if (!EndsWith3mf(name) || name.substr(0, prefix.size()) != prefix || !IsSafeFtpArgument(name)) continue;
    if (!best || name.size() > best->size()) best = std::string(name);
  }
  return best;
}

namespace {

// A name listing is short; this bounds what a hostile server can make the
// agent hold.
constexpr size_t kMaxListingBytes = kArchiveMemoryBytes;

void LogJobFileFailure(const std::string& host, const Status& error) {
  Logf("3MF indirilemedi (%s): %s", host, error.message());
}

// One archive transfer, in memory or, when large, in a temporary file. None
// when the server has no such file or it is empty.
Result<std::optional<JobArchive>> FetchArchive(FtpsConn& conn, const std::string& path, int64_t plate) {
  ArchiveSink sink(conn.Options().scratch_dir);
  PlateStreamer streamer(plate);
  StreamResult result = conn.Stream("RETR " + path, [&](ByteReader& data, std::optional<uint64_t> listed) -> Status {
    if (listed) {
      if (Status s = sink.Expect(*listed); !s.ok()) return s;
    }
    std::string chunk(64 * 1024, '\0');
    for (;;) {
      Result<size_t> n = data.Read(chunk.data(), chunk.size());
      if (!n) return n.error();
      if (*n == 0) return Status::Ok();
      if (Status s = sink.Append(std::string_view(chunk.data(), *n)); !s.ok()) return s;
      streamer.Feed(std::string_view(chunk.data(), *n));
    }
  });
  if (!result.error.ok()) return result.error;
  JobArchive archive = std::move(sink).Take();
  if (!result.started || archive.size == 0) return std::optional<JobArchive>();
  archive.plate = std::move(streamer).Take();
  return std::optional<JobArchive>(std::move(archive));
}

// The archive found by listing the directories for a name the printer cut
// off with "...", or none.
std::optional<JobArchive> SearchListings(FtpsConn& conn, std::string_view subtask_name, int64_t plate) {
  size_t dots = subtask_name.find("...");
  if (dots == std::string_view::npos || dots < 3) return std::nullopt;
  std::string_view prefix = subtask_name.substr(0, dots);
  for (std::string_view dir : {"/cache", "/"}) {
    Result<std::string> listing = conn.Transfer("NLST " + std::string(dir), kMaxListingBytes);
    if (!listing || listing->empty()) continue;
    std::optional<std::string> name = LongestListedArchive(*listing, prefix);
    if (!name) continue;
    std::string_view parent = dir;
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    Result<std::optional<JobArchive>> archive = FetchArchive(conn, std::string(parent) + "/" + *name, plate);
    if (archive && *archive) return std::move(**archive);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> CandidatePaths(std::string_view subtask_name, std::string_view gcode_file) {
  std::vector<std::string> names;
  auto add = [&](std::string_view raw) {
    std::string_view name = TrimSpace(raw);
    if (name.empty()) return;
    if (EndsWith3mf(name)) {
      names.emplace_back(name);
    } else {
      names.push_back(std::string(name) + ".3mf");
      names.push_back(std::string(name) + ".gcode.3mf");
    }
  };
  add(subtask_name);
  std::string_view base = BaseName(gcode_file);
  if (!base.empty() && base != subtask_name && base.substr(0, 6) != "plate_") add(base);

  std::vector<std::string> paths;
  for (const std::string& name : names) {
    if (!IsSafeFtpArgument(name)) continue;
    for (std::string path : {"/cache/" + name, "/" + name}) {
      if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
    }
  }
  return paths;
}

Result<std::optional<JobArchive>> FetchJob3MF(FtpsConn& conn, const std::string& host, std::string_view subtask_name,
                                              std::string_view gcode_file) {
  const int64_t plate = PlateIndex(gcode_file);
  for (const std::string& path : CandidatePaths(subtask_name, gcode_file)) {
    Result<std::optional<JobArchive>> archive = FetchArchive(conn, path, plate);
    if (!archive) LogJobFileFailure(host, archive.error());
    if (!archive || *archive) return archive;
  }
  return SearchListings(conn, subtask_name, plate);
}

Result<FtpsConn> OpenJobFiles(const std::string& host, std::string_view access_code, const FtpsOptions& options) {
  Result<FtpsConn> conn = FtpsDial(host, options);
  if (conn) {
    if (Status logged_in = conn->Login(access_code); !logged_in.ok()) conn = std::move(logged_in);
  }
  if (!conn) LogJobFileFailure(host, conn.error());
  return conn;
}

std::optional<JobArchive> DownloadJob3MF(const std::string& host, std::string_view access_code,
                                         std::string_view subtask_name, std::string_view gcode_file,
                                         const FtpsOptions& options) {
  Result<FtpsConn> conn = OpenJobFiles(host, access_code, options);
  if (!conn) return std::nullopt;
  Result<std::optional<JobArchive>> archive = FetchJob3MF(*conn, host, subtask_name, gcode_file);
  return archive ? std::move(*archive) : std::nullopt;
}

}  // namespace vigla
