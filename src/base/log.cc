#include "base/log.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>
#include <memory>

#include "base/files.h"
#include "base/settings.h"
#include "base/wall_time.h"

namespace vigla {
namespace {

struct RedactionRule {
  RE2 pattern;
  const char* replacement;
};

const std::vector<std::unique_ptr<RedactionRule>>& RedactionRules() {
  static const auto* rules = [] {
    auto* list = new std::vector<std::unique_ptr<RedactionRule>>();
    auto add = [&](const char* pattern, const char* replacement) {
      // Byte by byte: a line may hold anything a peer sent, and a byte that
      // is no UTF-8 must not end a secret's match early.
      RE2::Options bytes;
      bytes.set_encoding(RE2::Options::EncodingLatin1);
      auto rule = std::unique_ptr<RedactionRule>(new RedactionRule{RE2(pattern, bytes), replacement});
      if (!rule->pattern.ok()) std::abort();
      list->push_back(std::move(rule));
    };
    // ID tokens: three Base64url parts, the first one a JSON object.
    add(R"(eyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{5,})", "<jeton>");
    // Secure Token refresh tokens: the current "AMf-" form and the older
    // form that starts with "AE".
    add(R"(AMf-[A-Za-z0-9_\-]{20,}|AE[A-Za-z0-9_\-]{60,})", "<jeton>");
    add(R"([A-Za-z0-9._%+\-]+@([A-Za-z0-9.\-]+\.[A-Za-z]{2,}))", "***@\\1");
    // A JSON string value whole, whatever it holds: the general rule below
    // ends a value at a space, a comma or a brace, and would leave the rest.
    add(R"re((?i)("(?:access_code|accesscode|password|refresh_token|idToken|token)"\s*:\s*")(?:[^"\\]|\\.)*")re",
        "\\1***\"");
    add(R"((?i)(access_code|accesscode|password|refresh_token|idToken|token)(["']?\s*[:=]\s*["']?)([^"',\s}]+))",
        "\\1\\2***");
    return list;
  }();
  return *rules;
}

void WriteAll(int fd, std::string_view data, int64_t* written) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (written != nullptr) *written += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

Mutex g_logger_mu;
std::shared_ptr<RotatingWriter> g_logger GUARDED_BY(g_logger_mu);

std::shared_ptr<RotatingWriter> CurrentLogger() {
  MutexLock lock(g_logger_mu);
  return g_logger;
}

}  // namespace

std::string Redact(std::string_view line) {
  std::string out(line);
  for (const auto& rule : RedactionRules()) RE2::GlobalReplace(&out, rule->pattern, rule->replacement);
  return out;
}

RotatingWriter::~RotatingWriter() {
  MutexLock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
}

size_t RotatingWriter::Write(std::string_view line) {
  // Redacted before the lock: every thread logs through here, and only the
  // file needs taking in turns.
  const std::string text = Redact(line);
  MutexLock lock(mu_);
  if (fd_ >= 0 && size_ > kRotateBytes) {
    ::close(fd_);
    fd_ = -1;
    (void)::rename(path_.c_str(), (path_ + ".1").c_str());
  }
  if (fd_ < 0) {
    // An agent run as root on the service's folder must not append to, or
    // change the mode of, whatever the service user put in the log's place:
    // a link is not followed, a FIFO not waited on, and only a regular file
    // of this user or of the folder's owner, with no other name, is used.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd_ < 0) return line.size();
    struct stat st {};
    struct stat folder {};
    const size_t slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    const bool folder_known = ::stat(dir.c_str(), &folder) == 0;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (st.st_uid != ::geteuid() && !(folder_known && st.st_uid == folder.st_uid))) {
      ::close(fd_);
      fd_ = -1;
      return line.size();
    }
    size_ = st.st_size;
    // A log made by an older build or by hand may be readable by others;
    // it names printers, jobs and the account.
    if ((st.st_mode & 0777) != 0600) (void)::fchmod(fd_, 0600);
  }
  WriteAll(fd_, text, &size_);
  WriteAll(STDERR_FILENO, text, nullptr);
  return line.size();
}

void SetupLog(const std::string& path) {
  auto writer = std::make_shared<RotatingWriter>(path);
  MutexLock lock(g_logger_mu);
  g_logger = std::move(writer);
}

void LogMessage(std::string_view message) {
  const std::tm tm = LocalTime(RealClock().WallNow());
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // Job and printer names come from the printers: a line break in one must
  // not start a line that looks like the agent's own.
  for (char c : message) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  line += '\n';
  if (std::shared_ptr<RotatingWriter> logger = CurrentLogger()) {
    logger->Write(line);
  } else {
    WriteAll(STDERR_FILENO, line, nullptr);
  }
}

}  // namespace vigla
