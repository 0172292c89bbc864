#include "app/options.h"

#include <gtest/gtest.h>
#include <sstream>

namespace vigla {
namespace {

struct Case {
  std::vector<std::string> args;  // after the program name
  int exit_status;
  bool open;
  bool no_tray;
  std::vector<std::string> rest;
  std::string error_line;  // first line written to err when the parse fails
};

TEST(OptionsTest, ParsesLikeAStandardFlagParser) {
  const Case cases[] = {
      {{}, -1, false, false, {}, ""},
      {{"-open"}, -1, true, false, {}, ""},
      {{"--open"}, -1, true, false, {}, ""},
      {{"-open=false"}, -1, false, false, {}, ""},
      {{"--open=true", "-no-tray"}, -1, true, true, {}, ""},
      {{"-open=1", "-open=F"}, -1, false, false, {}, ""},
      {{"-open", "false"}, 2, false, false, {}, "Bilinmeyen komut: false"},
      {{"install", "-open"}, -1, false, false, {"install", "-open"}, ""},
      {{"-no-tray", "--", "setup-code"}, -1, false, true, {"setup-code"}, ""},
      {{"-no-tray", "--", "-open"}, 2, false, false, {}, "Bilinmeyen komut: -open"},
      {{"-", "x"}, 2, false, false, {}, "Bilinmeyen komut: -"},
      {{"help"}, 2, false, false, {}, "Bilinmeyen komut: help"},
      {{"instal"}, 2, false, false, {}, "Bilinmeyen komut: instal"},
      {{"Install"}, 2, false, false, {}, "Bilinmeyen komut: Install"},
      {{"-open", "reset-panel", "extra"}, -1, true, false, {"reset-panel", "extra"}, ""},
      {{"-x"}, 2, false, false, {}, "flag provided but not defined: -x"},
      {{"--verbose=1"}, 2, false, false, {}, "flag provided but not defined: -verbose"},
      {{"-open=maybe"}, 2, false, false, {}, "invalid boolean value \"maybe\" for -open: parse error"},
      {{"-open="}, 2, false, false, {}, "invalid boolean value \"\" for -open: parse error"},
      {{"---open"}, 2, false, false, {}, "bad flag syntax: ---open"},
      {{"-=open"}, 2, false, false, {}, "bad flag syntax: -=open"},
      {{"-h"}, 0, false, false, {}, "Usage of prog:"},
      {{"--help"}, 0, false, false, {}, "Usage of prog:"},
      {{"-open", "-help=x"}, 0, true, false, {}, "Usage of prog:"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"prog"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::ostringstream err;
    ParsedOptions p = ParseOptions(argv, err);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.exit_status, c.exit_status) << label;
    if (c.exit_status < 0) {
      EXPECT_EQ(p.options.open, c.open) << label;
      EXPECT_EQ(p.options.no_tray, c.no_tray) << label;
      EXPECT_EQ(p.options.args, c.rest) << label;
      EXPECT_EQ(err.str(), "") << label;
    } else {
      EXPECT_EQ(err.str().substr(0, err.str().find('\n')), c.error_line) << label;
    }
  }
}

TEST(OptionsTest, UsageListsOptionsAlphabeticallyWithHelpBelow) {
  std::ostringstream err;
  ParseOptions({"/usr/bin/sparvel-vigla", "-x"}, err);
  EXPECT_EQ(err.str(),
            "flag provided but not defined: -x\n"
            "Usage of /usr/bin/sparvel-vigla:\n"
            "  -no-tray\n"
            "    \tgörev çubuğu simgesi olmadan çalış\n"
            "  -open\n"
            "    \taçılışta paneli tarayıcıda aç\n"
            "Komutlar (seçeneklerden sonra; komut verilmezse Vigla başlar ve paneli sunar):\n"
            "  install\n"
            "    \tVigla'yı sistem hizmeti olarak kur ya da güncelle (root ile)\n"
            "  uninstall\n"
            "    \thizmeti, programı ve verileri kaldır (root ile)\n"
            "  setup-code\n"
            "    \tpanel kurulum kodunu yaz\n"
            "  reset-panel\n"
            "    \tpanel şifresini sıfırla, yeni kurulum kodu oluştur\n"
            "Ortam değişkenleri:\n"
            "  VIGLA_DATA_DIR\n"
            "    \tveri klasörü (ayarlar, günlük, kasa); verilmezse hizmetin ya da kullanıcının klasörü\n"
            "  VIGLA_DEV_PRINTERS_JSON\n"
            "    \tyazıcıları hesap yerine bu JSON dosyasından izle (deneme ve geliştirme için)\n"
            "Panel: http://127.0.0.1:8765/ (bağlantı noktası ayarlardaki panelPort)\n");
}

}  // namespace
}  // namespace vigla
