#include "monitors/bambu/job_start.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"

namespace vigla {
namespace {

std::string FileName(std::string_view printer_key) {
  std::string name;
  for (unsigned char c : printer_key) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    name += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return name + ".json";
}

}  // namespace

std::string JobStartPath(std::string_view folder, std::string_view printer_key) {
  return JoinPath(folder, FileName(printer_key));
}

std::optional<JobStart> LoadJobStart(const std::string& path) {
  Result<std::string> text = ReadFile(path, 64 << 10);
  if (!text) return std::nullopt;
  Result<JsonValue> json = ParseJson(*text);
  if (!json || !json->IsObject()) return std::nullopt;
  const JsonValue* key = Member(json->AsObject(), "jobKey");
  Result<JsonTime> start = ParseRfc3339(TextMember(json->AsObject(), "start"));
  if (key == nullptr || !key->IsText() || !start) return std::nullopt;
  return JobStart{key->AsText(), *start};
}

Status SaveJobStart(const std::string& path, const JobStart& start) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    if (Status made = MakeDirs(path.substr(0, slash), 0700); !made.ok()) return made;
  }
  Result<std::string> text = ToJson(JsonObject{{"jobKey", start.job_key}, {"start", FormatRfc3339(start.start)}});
  if (!text) return text.error();
  return WriteFileAtomic(path, *text);
}

}  // namespace vigla
