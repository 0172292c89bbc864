#include "monitors/bambu/job_start.h"

#include <fmt/format.h>
#include <cstdint>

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

// FNV-1a (64 bits) over the record's members: the file is rewritten in place,
// and a power loss in the middle of that must read as no start at all rather
// than as a start mixed of two. An older start would be no better: for a
// file printed again it would give the new run the old run's moment, and so
// the old run's event keys, under which the new run's events would be
// taken for ones already sent.
std::string Check(std::string_view job_key, std::string_view start_text) {
  uint64_t hash = 0xcbf29ce484222325u;
  auto add = [&hash](std::string_view bytes) {
    for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3u;
  };
  add(job_key);
  add("\n");
  add(start_text);
  return fmt::format("{:016x}", hash);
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
  const std::string start_text = TextMember(json->AsObject(), "start");
  Result<JsonTime> start = ParseRfc3339(start_text);
  if (key == nullptr || !key->IsText() || !start) return std::nullopt;
  // Files written before starts were rewritten in place have no check; they
  // were replaced whole.
  const JsonValue* check = Member(json->AsObject(), "check");
  if (check != nullptr && (!check->IsText() || check->AsText() != Check(key->AsText(), start_text)))
    return std::nullopt;
  return JobStart{key->AsText(), *start};
}

Status SaveJobStart(const std::string& path, const JobStart& start) {
  const std::string start_text = FormatRfc3339(start.start);
  Result<std::string> text =
      ToJson(JsonObject{{"check", Check(start.job_key, start_text)}, {"jobKey", start.job_key}, {"start", start_text}});
  if (!text) return text.error();
  // A farm's printers start jobs all day: rewriting the one file costs no
  // new inode, which on a file system without a journal means a scan past
  // the recently deleted ones, and no flush of the folder.
  Status overwritten = OverwriteFile(path, *text);
  if (overwritten.code() != ErrorCode::kNotFound) return overwritten;
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    if (Status made = MakeDirs(path.substr(0, slash), 0700); !made.ok()) return made;
  }
  return WriteFileAtomic(path, *text);
}

}  // namespace vigla
