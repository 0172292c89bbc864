#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"

namespace vigla {

// The service's data directory, and root's.
inline constexpr char kServiceDataDir[] = "/var/lib/sparvel-vigla";

// The data directory by the agent's rules: env_dir (VIGLA_DATA_DIR) when not
// empty, otherwise kServiceDataDir for root and ~/.sparvel-vigla for anyone
// else (home empty: ".sparvel-vigla" in the working directory).
std::string ChooseDataDir(std::string_view env_dir, bool is_root, std::string_view home);
// ChooseDataDir for this process: its environment, effective user and home.
std::string ProcessDataDir();

// The panel's port when the settings name none.
inline constexpr int64_t kDefaultPanelPort = 8765;

// The fields of "settings.json", in the order of the file's members.
struct SettingsValues {
  std::string email;
  std::string uid;
  std::string device_id;
  std::string language;
  std::string panel_host;
  // Names besides the machine's own by which the panel may be reached in
  // network mode (a DNS name of the user's own); others are refused.
  std::vector<std::string> panel_hosts;
  int64_t panel_port = 0;
  std::string panel_password_hash;
  std::string setup_code;  // left out of the file when empty
  double poll_active_seconds = 0;
  double poll_idle_seconds = 0;
};

// True unless the panel listens only on a loopback name (exact bytes).
bool PanelRequiresPassword(std::string_view panel_host);

// The file's text: two-space indentation, no trailing newline. Fails only on
// a number that JSON cannot hold.
Result<std::string> EncodeSettings(const SettingsValues& values);
// Members of the right type are taken; everything else is ignored.
SettingsValues DecodeSettings(std::string_view text);
// What a text that is no JSON object still gives: the first "deviceId" and
// "email" whose values read as texts, and a panel on 127.0.0.1 only, since
// the host it named may be lost with the rest and a broken file must never
// open the panel to the network. The rest is left to the defaults.
SettingsValues SalvageSettings(std::string_view text);
// Fills defaults into empty texts and zero numbers, and makes a setup code
// when the panel needs a password and has neither password nor code.
void CompleteSettings(SettingsValues& values);

// The one settings record of the process, shared by reference. Field updates
// and reads are guarded; saves are serialised so two saves never interleave.
class Settings {
 public:
  // Saved to the file at path (DataPaths::settings).
  // notice: what the panel tells its user about the file (BrokenFileNotice).
  Settings(SettingsValues values, std::string path, std::string notice = "")
      : path_(std::move(path)), notice_(std::move(notice)), values_(std::move(values)) {}

  SettingsValues Get() const EXCLUDES(mu_);
  void Update(const std::function<void(SettingsValues&)>& change) EXCLUDES(mu_);
  bool PanelRequiresPassword() const EXCLUDES(mu_);
  // Writes the record to its file through a temporary file. A failed
  // save leaves the previous file in place and says why.
  Status Save() EXCLUDES(save_mu_, mu_);
  // Save, with a failure logged and given as the panel's answer for it:
  // ErrorCode::kIo and kNotSavedMessage.
  Status SaveForPanel() EXCLUDES(save_mu_, mu_);

  // Empty, or a text for the panel when the file did not parse at start and
  // was kept aside.
  const std::string& BrokenFileNotice() const { return notice_; }

  static constexpr const char* kNotSavedMessage = "Ayarlar kaydedilemedi.";

 private:
  const std::string path_;
  const std::string notice_;
  Mutex save_mu_ ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  SettingsValues values_ GUARDED_BY(mu_);
};

// Reads, completes and saves the settings file at path (DataPaths::settings).
// A file that is no JSON object is first renamed to path +
// ".broken-" + the UTC time of clock (20270102T164500Z), which one log line
// says with the place of the error; the record is then SalvageSettings' and
// carries a notice for the panel. A broken file that cannot be kept aside
// stays where it is, and the start does not save over it.
std::unique_ptr<Settings> LoadSettings(const std::string& path, const Clock& clock);

// Six decimal digits from the cryptographic random source.
std::string NewSetupCode();
// The code for a 32-bit random number: its remainder by 1000000, six digits.
std::string FormatSetupCode(uint32_t random);

}  // namespace vigla
