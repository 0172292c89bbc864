#include "base/settings.h"

#include <cmath>
#include <cstdlib>
#include <fmt/printf.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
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

std::string DataDir() {
  std::string dir = ProcessDataDir();
  (void)MakeDirs(dir, 0700);
  return dir;
}

std::string settingsPath() { return JoinPath(DataDir(), "settings.json"); }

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
  text("email", v.Email);
  text("uid", v.UID);
  text("deviceId", v.DeviceID);
  text("language", v.Language);
  text("panelHost", v.PanelHost);
  member("panelPort");
  out += std::to_string(v.PanelPort);
  text("panelPasswordHash", v.PanelPasswordHash);
  if (!v.SetupCode.empty()) text("setupCode", v.SetupCode);
  for (auto [name, value] : {std::pair{"pollActiveSeconds", v.PollActiveSeconds},
                             std::pair{"pollIdleSeconds", v.PollIdleSeconds}}) {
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
  if (!parsed || !parsed->is_object()) return v;
  const JsonObject& o = parsed->as_object();
  auto text_of = [&](std::string_view name, std::string& field) {
    if (const JsonValue* m = Member(o, name); m != nullptr && m->is_text()) field = m->as_text();
  };
  auto double_of = [&](std::string_view name, double& field) {
    if (const JsonValue* m = Member(o, name); m != nullptr && m->is_number()) field = m->as_double();
  };
  text_of("email", v.Email);
  text_of("uid", v.UID);
  text_of("deviceId", v.DeviceID);
  text_of("language", v.Language);
  text_of("panelHost", v.PanelHost);
  // A port must be a whole number that fits; anything else is left at zero.
  // The range is checked before the cast, which is undefined for a double
  // that does not fit.
  if (const JsonValue* m = Member(o, "panelPort"); m != nullptr && m->is_number()) {
    double d = m->as_double();
    if (d >= -9.2e18 && d <= 9.2e18 && d == std::trunc(d)) {
      v.PanelPort = static_cast<int64_t>(d);
    }
  }
  text_of("panelPasswordHash", v.PanelPasswordHash);
  text_of("setupCode", v.SetupCode);
  double_of("pollActiveSeconds", v.PollActiveSeconds);
  double_of("pollIdleSeconds", v.PollIdleSeconds);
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
  if (v.DeviceID.empty()) v.DeviceID = NewDeviceID();
  if (v.Language.empty()) v.Language = "tr";
  if (v.PanelHost.empty()) v.PanelHost = "0.0.0.0";
  if (v.PanelPort == 0) v.PanelPort = 8765;
  if (v.PollActiveSeconds == 0) v.PollActiveSeconds = 2;
  if (v.PollIdleSeconds == 0) v.PollIdleSeconds = 15;
  if (PanelRequiresPassword(v.PanelHost) && v.PanelPasswordHash.empty() && v.SetupCode.empty()) {
    v.SetupCode = newSetupCode();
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
  return vigla::PanelRequiresPassword(values_.PanelHost);
}

void Settings::Save() {
  MutexLock save_lock(save_mu_);
  Result<std::string> text = EncodeSettings(Get());
  if (!text) return;
  (void)WriteFileAtomic(settingsPath(), *text);
}

std::unique_ptr<Settings> LoadSettings() {
  // A folder made by an older build or by hand may be open to other users;
  // it holds the vault and the panel's password hash.
  (void)::chmod(DataDir().c_str(), 0700);
  SettingsValues values;
  if (Result<std::string> text = ReadFile(settingsPath(), 1u << 20)) values = DecodeSettings(*text);
  CompleteSettings(values);
  auto settings = std::make_unique<Settings>(std::move(values));
  settings->Save();
  return settings;
}

std::string newSetupCode() {
  std::string bytes = RandomBytes(4);
  uint32_t n = 0;
  for (unsigned char b : bytes) n = (n << 8) | b;
  return FormatSetupCode(n);
}

std::string FormatSetupCode(uint32_t random) { return fmt::sprintf("%06d", random % 1000000); }

}  // namespace vigla
