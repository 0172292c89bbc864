/*
 * Reads captured report files from the directory that VIGLA_BAMBU_REPORTS_DIR names at build time
 * and returns copies of their "print" objects, one for a whole file or one per line. Both loaders
 * use the same read and parse helpers, which end the process with a message naming the file, so
 * callers have no error to handle.
 */
#include "tools/bambu_sim/reports.h"

#include <cstdio>
#include <cstdlib>

#include "base/files.h"

namespace vigla::sim {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bambu_sim: %s\n", what.c_str());
  std::abort();
}

JsonObject PrintOf(std::string_view text, const std::string& name) {
  Result<JsonValue> json = ParseJson(text);
  if (!json || !json->IsObject()) Fail(name + ": not a JSON object");
  const JsonObject* print = ObjectMember(json->AsObject(), "print");
  if (print == nullptr) Fail(name + ": no \"print\" object");
  return *print;
}

std::string ReadReportFile(const std::string& name) {
  Result<std::string> text = ReadFile(std::string(VIGLA_BAMBU_REPORTS_DIR) + "/" + name);
  if (!text) Fail(name + ": " + text.error().message());
  return *text;
}

}  // namespace

JsonObject LoadReport(const std::string& name) { return PrintOf(ReadReportFile(name), name); }

std::vector<JsonObject> LoadReportLines(const std::string& name) {
  std::string text = ReadReportFile(name);
  std::vector<JsonObject> reports;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    // Empty lines are skipped, and a last line needs no newline to count.
    if (end > begin) reports.push_back(PrintOf(std::string_view(text).substr(begin, end - begin), name));
    begin = end + 1;
  }
  return reports;
}

}  // namespace vigla::sim
