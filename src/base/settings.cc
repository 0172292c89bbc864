#include "base/settings.h"

#include <fmt/printf.h>
#include <pwd.h>
#include <unistd.h>
#include <cmath>
#include <cstdlib>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"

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

SettingsValues DecodeSettings(std::string_view text) {
  SettingsValues v;
  Result<JsonValue> parsed = ParseJson(text);
  if (!parsed || !parsed->IsObject()) return v;
  const JsonObject& o = parsed->AsObject();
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

std::unique_ptr<Settings> LoadSettings(const std::string& path) {
  SettingsValues values;
  if (Result<std::string> text = ReadFile(path, 1u << 20)) values = DecodeSettings(*text);
  CompleteSettings(values);
  auto settings = std::make_unique<Settings>(std::move(values), path);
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
