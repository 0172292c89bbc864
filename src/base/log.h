#pragma once

#include <fmt/printf.h>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace vigla {

// Masks tokens, refresh tokens, e-mail local parts and the values of
// credential keys, in that order. Linear in the length of the line.
std::string Redact(std::string_view line);

// The file under the log: rotated to ".1" once it holds more than
// kRotateBytes, checked before each line.
class RotatingWriter {
 public:
  static constexpr int64_t kRotateBytes = 2000000;

  explicit RotatingWriter(std::string path) : path_(std::move(path)) {}
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Redacts one formatted line and appends it to the file and to standard
  // error. A file that cannot be opened drops the line (standard error too);
  // the next line tries again. Always reports the full length.
  size_t Write(std::string_view line) EXCLUDES(mu_);

 private:
  Mutex mu_;
  const std::string path_;
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;
};

// (Re)builds the process-wide log over the file at path (DataPaths::log).
// Until it is built, lines go to the standard error alone.
void SetupLog(const std::string& path);

// Writes one message as a log line: local date and time, a space, the
// message, a line feed. Line breaks inside the message are written as the
// two characters "\n" or "\r", so one message is always one line. Sets the
// log up on first use. Never fails.
void LogMessage(std::string_view message);

// printf-style logging, the one way every part of the agent logs.
template <typename... Args>
void Logf(const char* format, const Args&... args) {
  std::string message;
  try {
    message = fmt::sprintf(format, args...);
  } catch (const std::exception&) {
    message = format;
  }
  LogMessage(message);
}

}  // namespace vigla
