// What a printer's FTP server says: the first line is a reply to PASV (and
// read as a transfer's opening reply too), the second a job's subtask name as its report gives it, the rest a name
// listing in which the cut-off name is looked for.
#include <cstdint>
#include <string>
#include <string_view>

#include "jobfiles/ftps_conn.h"
#include "jobfiles/job_archive.h"

namespace {

std::string_view NextLine(std::string_view& text) {
  const size_t lf = text.find('\n');
  const std::string_view line = text.substr(0, lf);
  text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigla;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view pasv = NextLine(text);
  const std::string_view subtask = NextLine(text);
  (void)PasvPort(pasv);
  (void)ListedBytes(pasv);
  (void)CandidatePaths(subtask, pasv);
  (void)LongestListedArchive(text, subtask.substr(0, subtask.find("...")));
  return 0;
}
