#include "app/options.h"

#include <string_view>
#include <utility>

#include "base/json.h"

namespace vigla {
namespace {

struct OptionSpec {
  const char* name;
  const char* help;
  bool Options::*field;
};

// In alphabetical order, as the usage lists them.
constexpr OptionSpec kOptions[] = {
    {"no-tray", "görev çubuğu simgesi olmadan çalış", &Options::no_tray},
    {"open", "açılışta paneli tarayıcıda aç", &Options::open},
};

// The service commands, given after the options.
constexpr std::pair<const char*, const char*> kCommands[] = {
    {"install", "Vigla'yı sistem hizmeti olarak kur ya da güncelle (root ile)"},
    {"uninstall", "hizmeti, programı ve verileri kaldır (root ile)"},
    {"setup-code", "panel kurulum kodunu yaz"},
    {"reset-panel", "panel şifresini sıfırla, yeni kurulum kodu oluştur"},
};

constexpr std::pair<const char*, const char*> kEnvironment[] = {
    {"VIGLA_DATA_DIR", "veri klasörü (ayarlar, günlük, kasa); verilmezse hizmetin ya da kullanıcının klasörü"},
    {"VIGLA_DEV_PRINTERS_JSON", "yazıcıları hesap yerine bu JSON dosyasından izle (deneme ve geliştirme için)"},
};

// The options as a standard flag parser lists them, then in Turkish what
// else the first hour needs: the commands, the environment and the panel.
void WriteUsage(std::ostream& err, const std::string& program) {
  err << "Usage of " << program << ":\n";
  for (const OptionSpec& option : kOptions) {
    err << "  -" << option.name << "\n    \t" << option.help << "\n";
  }
  err << "Komutlar (seçeneklerden sonra; komut verilmezse Vigla başlar ve paneli sunar):\n";
  for (const auto& [name, help] : kCommands) err << "  " << name << "\n    \t" << help << "\n";
  err << "Ortam değişkenleri:\n";
  for (const auto& [name, help] : kEnvironment) err << "  " << name << "\n    \t" << help << "\n";
  err << "Panel: http://127.0.0.1:8765/ (bağlantı noktası ayarlardaki panelPort)\n";
}

bool IsCommand(std::string_view word) {
  for (const auto& [name, help] : kCommands) {
    if (word == name) return true;
  }
  return false;
}

bool ParseBool(std::string_view text, bool* value) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return *value = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return *value = false, true;
  }
  return false;
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& argv, std::ostream& err) {
  ParsedOptions result;
  const std::string program = argv.empty() ? std::string("sparvel-vigla") : argv[0];
  auto fail = [&](const std::string& message) {
    err << message << "\n";
    WriteUsage(err, program);
    result.exit_status = 2;
    return result;
  };

  size_t i = 1;
  for (; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& option : kOptions) {
      if (name == option.name) spec = &option;
    }
    if (spec == nullptr) {
      if (name == "h" || name == "help") {
        WriteUsage(err, program);
        result.exit_status = 0;
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    bool on = true;
    if (has_value && !ParseBool(value, &on)) {
      return fail("invalid boolean value " + Quote(value) + " for -" + std::string(name) + ": parse error");
    }
    result.options.*(spec->field) = on;
  }
  result.options.args.assign(argv.begin() + static_cast<std::ptrdiff_t>(std::min(i, argv.size())), argv.end());
  // A typo ("instal") or a guess ("help") must not start the agent, which
  // as root would serve on every address.
  if (!result.options.args.empty() && !IsCommand(result.options.args[0])) {
    return fail("Bilinmeyen komut: " + result.options.args[0]);
  }
  return result;
}

}  // namespace vigla
