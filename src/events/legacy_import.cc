#include "events/legacy_import.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "events/event_hub.h"
#include "events/filament_days.h"
#include "events/pending_events.h"
#include "events/recent_events.h"
#include "events/seen_keys.h"

namespace vigla {
namespace {

// What the files held, ready for one transaction.
struct Legacy {
  std::vector<OutboxRow> pending;
  SeenKeys seen;
  std::vector<Event> recent;  // newest first
  std::vector<FilamentDay> filament_days;
  std::vector<RunStart> runs;
  std::vector<std::string> files;  // to remove once committed
};

// A file that does not parse is kept for a person to look at.
void KeepBroken(const std::string& path) {
  const std::string broken = path + ".broken";
  if (std::rename(path.c_str(), broken.c_str()) == 0) {
    Logf("Eski durum dosyası okunamadı, %s olarak bırakıldı", broken);
  } else {
    Logf("Eski durum dosyası okunamadı ve kenara alınamadı: %s", path);
  }
}

// The file's text when it is there and parses as JSON of the kind `wanted`.
std::optional<std::string> ReadJson(const std::string& path, bool (JsonValue::*wanted)() const, Legacy& legacy) {
  Result<std::string> text = ReadFile(path);
  if (!text) return std::nullopt;  // missing: nothing to import
  Result<JsonValue> parsed = ParseJson(*text);
  if (!parsed || !((*parsed).*wanted)()) {
    KeepBroken(path);
    return std::nullopt;
  }
  legacy.files.push_back(path);
  return std::move(*text);
}

// "%XX" back to bytes; none when the name was not written so.
std::optional<std::string> PrinterKeyOfFileName(std::string_view name) {
  if (name.size() < 5 || name.substr(name.size() - 5) != ".json") return std::nullopt;
  name.remove_suffix(5);
  std::string key;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      key += name[i];
      continue;
    }
    if (i + 2 >= name.size()) return std::nullopt;
    const std::string hex(name.substr(i + 1, 2));
    char* end = nullptr;
    const long byte = std::strtol(hex.c_str(), &end, 16);
    if (end != hex.c_str() + 2) return std::nullopt;
    key += static_cast<char>(byte);
    i += 2;
  }
  return key;
}

// The check those files carried: FNV-1a (64 bits) over the job key, a line
// feed and the start's text; a file without one predates it.
std::string JobStartCheck(std::string_view job_key, std::string_view start_text) {
  uint64_t hash = 0xcbf29ce484222325u;
  auto add = [&hash](std::string_view bytes) {
    for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3u;
  };
  add(job_key);
  add("\n");
  add(start_text);
  return fmt::format("{:016x}", hash);
}

void ReadJobStarts(const std::string& folder, Legacy& legacy) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 5 && name.substr(name.size() - 5) == ".json") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string path = JoinPath(folder, name);
    const std::optional<std::string> printer_key = PrinterKeyOfFileName(name);
    Result<std::string> text = ReadFile(path, 64 << 10);
    Result<JsonValue> json = text ? ParseJson(*text) : Result<JsonValue>(text.error());
    if (!printer_key || !json || !json->IsObject()) {
      KeepBroken(path);
      continue;
    }
    const JsonObject& record = json->AsObject();
    const JsonValue* job_key = Member(record, "jobKey");
    const std::string start_text = TextMember(record, "start");
    Result<JsonTime> start = ParseRfc3339(start_text);
    const JsonValue* check = Member(record, "check");
    // A start torn by a power loss during its rewrite reads as none.
    if (job_key == nullptr || !job_key->IsText() || !start ||
        (check != nullptr && (!check->IsText() || check->AsText() != JobStartCheck(job_key->AsText(), start_text)))) {
      KeepBroken(path);
      continue;
    }
    legacy.runs.push_back(RunStart::Seen(*printer_key, job_key->AsText(), *start));
    legacy.files.push_back(path);
  }
}

Legacy ReadLegacy(const DataPaths& paths, std::string_view device_id, std::string_view user_id) {
  Legacy legacy;
  if (std::optional<std::string> seen = ReadJson(paths.seen, &JsonValue::IsObject, legacy)) {
    legacy.seen = DecodeSeenKeys(*seen);
  }
  if (std::optional<std::string> pending = ReadJson(paths.pending, &JsonValue::IsArray, legacy)) {
    for (Event& event : DecodePendingEvents(*pending, device_id)) {
      Result<std::string> text = EncodePendingEvent(event);
      if (!text) continue;
      legacy.pending.push_back(OutboxRow{event.document_id, std::string(user_id), "", event.created, *text});
    }
  }
  if (std::optional<std::string> recent = ReadJson(paths.recent, &JsonValue::IsArray, legacy)) {
    legacy.recent = DecodeRecentEvents(*recent);
  }
  if (std::optional<std::string> days = ReadJson(paths.filament_days, &JsonValue::IsArray, legacy)) {
    legacy.filament_days = FilamentDays(DecodeFilamentDays(*days)).Days();
  }
  ReadJobStarts(paths.job_starts, legacy);
  return legacy;
}

Status WriteLegacy(StoreWriter& w, const Legacy& legacy) {
  for (const auto& [key, accepted] : legacy.seen) {
    if (Result<bool> added = w.AddSeenKey(key, accepted); !added) return added.error();
  }
  for (const OutboxRow& row : legacy.pending) {
    if (Status added = w.AddOutbox(row); !added.ok()) return added;
  }
  for (auto event = legacy.recent.rbegin(); event != legacy.recent.rend(); ++event) {
    if (Status added = w.AddRecent(EncodeRecentEvent(*event)); !added.ok()) return added;
  }
  if (Status trimmed = w.TrimRecent(EventHub::kRecentEvents); !trimmed.ok()) return trimmed;
  if (!legacy.filament_days.empty()) {
    std::vector<std::pair<std::string, double>> days;
    for (const FilamentDay& day : legacy.filament_days) days.emplace_back(day.day, day.grams);
    if (Status replaced = w.ReplaceFilamentDays(days); !replaced.ok()) return replaced;
  }
  for (const RunStart& run : legacy.runs) {
    if (Status started = w.StartRun(run); !started.ok()) return started;
  }
  return Status::Ok();
}

}  // namespace

Result<std::unique_ptr<Store>> OpenAgentStore(const DataPaths& paths, std::string_view device_id,
                                              std::string_view user_id, WallTime now) {
  Result<std::unique_ptr<Store>> store = Store::Open(paths.database, now);
  if (!store) return store;
  Legacy legacy = ReadLegacy(paths, device_id, user_id);
  if (legacy.files.empty()) return store;
  if (Status written = (*store)->Write([&](StoreWriter& w) { return WriteLegacy(w, legacy); }); !written.ok()) {
    Logf("Eski durum dosyaları veritabanına aktarılamadı (%s), sonraki başlangıçta yeniden denenecek",
         written.message());
    return store;
  }
  for (const std::string& file : legacy.files) {
    (void)::unlink(file.c_str());
    (void)::unlink((file + ".tmp").c_str());
  }
  // Gone once empty; a start kept as broken keeps it.
  (void)::rmdir(paths.job_starts.c_str());
  Logf(
      "Eski durum dosyaları veritabanına aktarıldı: %d bekleyen olay, %d görülmüş anahtar, %d son olay, %d gün, "
      "%d iş başlangıcı",
      legacy.pending.size(), legacy.seen.size(), legacy.recent.size(), legacy.filament_days.size(), legacy.runs.size());
  // A farm's week of seen keys is a file of tens of megabytes, parsed whole
  // once: its memory goes back to the system rather than staying with the
  // process for as long as it runs.
  legacy = Legacy();
  ::malloc_trim(0);
  return store;
}

}  // namespace vigla
