#include "base/settings.h"

#include <fcntl.h>
#include <fmt/printf.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/wall_time.h"

namespace vigla {

std::string ChooseDataDir(std::string_view env_dir, bool is_root, std::string_view home) {
  if (!env_dir.empty()) return std::string(env_dir);
  if (is_root) return kServiceDataDir;
  return home.empty() ? std::string(".sparvel-vigla") : JoinPath(home, ".sparvel-vigla");
}

std::string ProcessDataDir() {
  const char* env = std::getenv("VIGLA_DATA_DIR");
  const bool is_root = ::geteuid() == 0;
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  return ChooseDataDir(env != nullptr ? env : "", is_root, home);
}

bool PanelRequiresPassword(std::string_view panel_host) {
  return panel_host != "127.0.0.1" && panel_host != "localhost" && panel_host != "::1";
}

Result<std::string> EncodeSettings(const SettingsValues& v) {
  std::string out = "{";
  bool first = true;
  auto member = [&](std::string_view name) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    AppendJsonString(out, name);
    out += ": ";
  };
  auto text = [&](std::string_view name, const std::string& value) {
    member(name);
    AppendJsonString(out, value);
  };
  text("email", v.email);
  text("uid", v.uid);
  text("deviceId", v.device_id);
  text("language", v.language);
  text("panelHost", v.panel_host);
  member("panelHosts");
  out += "[";
  for (size_t i = 0; i < v.panel_hosts.size(); ++i) {
    if (i > 0) out += ", ";
    AppendJsonString(out, v.panel_hosts[i]);
  }
  out += "]";
  member("panelPort");
  out += std::to_string(v.panel_port);
  text("panelPasswordHash", v.panel_password_hash);
  if (!v.setup_code.empty()) text("setupCode", v.setup_code);
  for (auto [name, value] :
       {std::pair{"pollActiveSeconds", v.poll_active_seconds}, std::pair{"pollIdleSeconds", v.poll_idle_seconds}}) {
    Result<std::string> number = FormatJsonNumber(value);
    if (!number) return number.error();
    member(name);
    out += *number;
  }
  out += "\n}";
  return out;
}

namespace {

Result<JsonObject> ParseSettingsObject(std::string_view text) {
  Result<JsonValue> parsed = ParseJson(text);
  if (!parsed) return parsed.error();
  if (!parsed->IsObject()) return Error(ErrorCode::kInvalidArgument, "JSON nesnesi değil");
  return std::move(parsed->AsObject());
}

SettingsValues DecodeSettingsObject(const JsonObject& o) {
  SettingsValues v;
  auto text_of = [&](std::string_view name, std::string& field) {
    if (const JsonValue* m = Member(o, name); m != nullptr && m->IsText()) field = m->AsText();
  };
  auto double_of = [&](std::string_view name, double& field) {
    if (const JsonValue* m = Member(o, name); m != nullptr && m->IsNumber()) field = m->AsDouble();
  };
  text_of("email", v.email);
  text_of("uid", v.uid);
  text_of("deviceId", v.device_id);
  text_of("language", v.language);
  text_of("panelHost", v.panel_host);
  if (const JsonArray* hosts = ArrayMember(o, "panelHosts")) {
    for (const JsonValue& host : *hosts) {
      if (host.IsText()) v.panel_hosts.push_back(host.AsText());
    }
  }
  // A port must be a whole number that fits; anything else is left at zero.
  // The range is checked before the cast, which is undefined for a double
  // that does not fit.
  if (const JsonValue* m = Member(o, "panelPort"); m != nullptr && m->IsNumber()) {
    double d = m->AsDouble();
    if (d >= -9.2e18 && d <= 9.2e18 && d == std::trunc(d)) {
      v.panel_port = static_cast<int64_t>(d);
    }
  }
  text_of("panelPasswordHash", v.panel_password_hash);
  text_of("setupCode", v.setup_code);
  double_of("pollActiveSeconds", v.poll_active_seconds);
  double_of("pollIdleSeconds", v.poll_idle_seconds);
  return v;
}

// The value of the first `"name": "text"` in a text that is not JSON as a
// whole; empty when there is none.
std::string ScanText(std::string_view text, std::string_view name) {
  const std::string quoted = "\"" + std::string(name) + "\"";
  for (size_t at = text.find(quoted); at != std::string_view::npos; at = text.find(quoted, at + 1)) {
    size_t i = at + quoted.size();
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    if (Result<JsonValue> value = ParseFirstJson(text.substr(i + 1)); value && value->IsText()) {
      return value->AsText();
    }
  }
  return "";
}

}  // namespace

SettingsValues DecodeSettings(std::string_view text) {
  Result<JsonObject> object = ParseSettingsObject(text);
  return object ? DecodeSettingsObject(*object) : SettingsValues();
}

SettingsValues SalvageSettings(std::string_view text) {
  SettingsValues v;
  v.device_id = ScanText(text, "deviceId");
  v.email = ScanText(text, "email");
  v.panel_host = "127.0.0.1";
  return v;
}

namespace {

std::string NewDeviceID() {
  std::string bytes = RandomBytes(6);
  std::string out = "watcher-";
  for (unsigned char b : bytes) out += fmt::sprintf("%02x", b);
  return out;
}

}  // namespace

void CompleteSettings(SettingsValues& v) {
  if (v.device_id.empty()) v.device_id = NewDeviceID();
  if (v.language.empty()) v.language = "tr";
  if (v.panel_host.empty()) v.panel_host = "0.0.0.0";
  if (v.panel_port == 0) v.panel_port = kDefaultPanelPort;
  if (v.poll_active_seconds == 0) v.poll_active_seconds = 2;
  if (v.poll_idle_seconds == 0) v.poll_idle_seconds = 15;
  if (PanelRequiresPassword(v.panel_host) && v.panel_password_hash.empty() && v.setup_code.empty()) {
    v.setup_code = NewSetupCode();
  }
}

SettingsValues Settings::Get() const {
  MutexLock lock(mu_);
  return values_;
}

void Settings::Update(const std::function<void(SettingsValues&)>& change) {
  MutexLock lock(mu_);
  change(values_);
}

bool Settings::PanelRequiresPassword() const {
  MutexLock lock(mu_);
  return vigla::PanelRequiresPassword(values_.panel_host);
}

Status Settings::Save() {
  MutexLock save_lock(save_mu_);
  Result<std::string> text = EncodeSettings(Get());
  if (!text) return text.error();
  return WriteFileAtomic(path_, *text);
}

Status Settings::SaveForPanel() {
  Status saved = Save();
  if (saved.ok()) return saved;
  Logf("Ayarlar kaydedilemedi: %s", saved.message());
  return Error(ErrorCode::kIo, kNotSavedMessage);
}

namespace {

std::string BrokenFileName(const std::string& path, WallTime now) {
  const std::time_t seconds = UnixSeconds(now);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return path + ".broken-" + stamp;
}

}  // namespace

std::unique_ptr<Settings> LoadSettings(const std::string& path, const Clock& clock) {
  Result<std::string> text = ReadFile(path, 1u << 20);
  Result<JsonObject> object = text ? ParseSettingsObject(*text) : Result<JsonObject>(JsonObject());
  SettingsValues values;
  std::string notice;
  bool keep_file = false;
  if (object) {
    values = DecodeSettingsObject(*object);
  } else {
    values = SalvageSettings(*text);
    const std::string kept = BrokenFileName(path, clock.WallNow());
    const std::string kept_name = kept.substr(kept.rfind('/') + 1);
    // RENAME_NOREPLACE: a file kept aside before is never lost to this one.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) {
      Logf(
          "Ayar dosyası bozuk, %s olarak saklandı; panel yalnızca 127.0.0.1 adresinde, varsayılan ayarlarla "
          "başlıyor: %s",
          kept_name, object.error().message());
      notice = fmt::sprintf(
          "Ayar dosyası okunamadı ve %s olarak saklandı (%s). Panel varsayılan ayarlarla ve yalnızca bu "
          "makineden açılıyor; dosyayı düzeltip servisi yeniden başlatın.",
          kept_name, object.error().message());
    } else {
      keep_file = true;
      Logf(
          "Ayar dosyası bozuk ve %s olarak saklanamadı (%s); dosyaya dokunulmadı, panel yalnızca 127.0.0.1 "
          "adresinde, varsayılan ayarlarla başlıyor: %s",
          kept_name, std::strerror(errno), object.error().message());
      notice =
          "Ayar dosyası okunamadı ve değiştirilmedi. Panel varsayılan ayarlarla ve yalnızca bu makineden "
          "açılıyor; dosyayı düzeltip servisi yeniden başlatın.";
    }
  }
  CompleteSettings(values);
  auto settings = std::make_unique<Settings>(std::move(values), path, std::move(notice));
  if (keep_file) return settings;
  // The agent still runs on what it read: the file catches up with the next
  // save that succeeds.
  if (Status saved = settings->Save(); !saved.ok()) Logf("Ayarlar kaydedilemedi: %s", saved.message());
  return settings;
}

std::string NewSetupCode() {
  std::string bytes = RandomBytes(4);
  uint32_t n = 0;
  for (unsigned char b : bytes) n = (n << 8) | b;
  return FormatSetupCode(n);
}

std::string FormatSetupCode(uint32_t random) { return fmt::sprintf("%06d", random % 1000000); }

}  // namespace vigla
