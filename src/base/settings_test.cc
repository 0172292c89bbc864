#include "base/settings.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/json.h"
#include "base/num.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"

namespace vigla {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  std::string Load(const std::string& file_text = "") {
    if (!file_text.empty()) {
      EXPECT_TRUE(WriteFileAtomic(dir_.File("settings.json"), file_text).ok());
    }
    LoadSettings(dir_.File("settings.json"), clock_);
    return ReadFile(dir_.File("settings.json")).value_or("");
  }
  JsonObject LoadObject(const std::string& file_text = "") {
    Result<JsonValue> v = ParseJson(Load(file_text));
    EXPECT_TRUE(v && v->IsObject());
    return v ? v->AsObject() : JsonObject();
  }

  TempDir dir_;
  FakeClock clock_{UnixTime(1798908300)};  // 2027-01-02 16:45:00 UTC
};

TEST_F(SettingsTest, FirstStartWritesCompleteFileInFieldOrder) {
  std::string text = Load();
  EXPECT_TRUE(RE2::FullMatch(text,
                             "\\{\n"
                             "  \"email\": \"\",\n"
                             "  \"uid\": \"\",\n"
                             "  \"deviceId\": \"watcher-[0-9a-f]{12}\",\n"
                             "  \"language\": \"tr\",\n"
                             "  \"panelHost\": \"0.0.0.0\",\n"
                             "  \"panelHosts\": \\[\\],\n"
                             "  \"panelPort\": 8765,\n"
                             "  \"panelPasswordHash\": \"\",\n"
                             "  \"setupCode\": \"[0-9]{6}\",\n"
                             "  \"pollActiveSeconds\": 2,\n"
                             "  \"pollIdleSeconds\": 15\n"
                             "\\}"))
      << text;
  struct stat st {};
  ASSERT_EQ(::stat((dir_.File("settings.json")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsTest, LoopbackHostsNeedNoSetupCodeOtherSpellingsDo) {
  struct Case {
    const char* host;
    bool code;
  } cases[] = {{"127.0.0.1", false}, {"localhost", false}, {"::1", false},
               {"Localhost", true},  {"0.0.0.0", true},    {"192.168.1.5", true}};
  for (const Case& c : cases) {
    JsonObject o = LoadObject(std::string(R"({"panelHost":")") + c.host + "\"}");
    EXPECT_EQ(o.count("setupCode") == 1, c.code) << c.host;
    EXPECT_EQ(PanelRequiresPassword(c.host), c.code) << c.host;
    ::unlink((dir_.File("settings.json")).c_str());
  }
}

TEST_F(SettingsTest, PanelHostsKeepTheirTextsAndDropOtherValues) {
  SettingsValues v = DecodeSettings(R"({"panelHosts":["printers.example",5,null,"Farm.Lan"]})");
  EXPECT_EQ(v.panel_hosts, (std::vector<std::string>{"printers.example", "Farm.Lan"}));
  Result<std::string> text = EncodeSettings(v);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"panelHosts\": [\"printers.example\", \"Farm.Lan\"],\n"), std::string::npos) << *text;
  EXPECT_EQ(DecodeSettings(*text).panel_hosts, v.panel_hosts);
  EXPECT_TRUE(DecodeSettings(R"({"panelHosts":"printers.example"})").panel_hosts.empty());
}

TEST_F(SettingsTest, DefaultsFillOnlyEmptyOrZeroValues) {
  JsonObject o = LoadObject(R"({"panelPort":0,"pollIdleSeconds":-5,"pollActiveSeconds":0.5,"language":"en",)"
                            R"("deviceId":"watcher-aaaaaaaaaaaa","email":"a@b.c","unknown":1})");
  EXPECT_EQ(Num(o, "panelPort").value, 8765);
  EXPECT_EQ(Num(o, "pollIdleSeconds").value, -5);
  EXPECT_EQ(Num(o, "pollActiveSeconds").value, 0.5);
  EXPECT_EQ(TextMember(o, "language"), "en");
  EXPECT_EQ(TextMember(o, "deviceId"), "watcher-aaaaaaaaaaaa");
  EXPECT_EQ(TextMember(o, "email"), "a@b.c");
  EXPECT_EQ(o.count("unknown"), 0u);
}

TEST_F(SettingsTest, SetupCodeIsKeptAndNotMadeWhenAPasswordExists) {
  JsonObject kept = LoadObject(R"({"setupCode":"000042"})");
  EXPECT_EQ(TextMember(kept, "setupCode"), "000042");
  JsonObject again = LoadObject();
  EXPECT_EQ(TextMember(again, "setupCode"), "000042");
  JsonObject with_password = LoadObject(R"({"panelPasswordHash":"pbkdf2$x"})");
  EXPECT_EQ(with_password.count("setupCode"), 0u);
}

TEST_F(SettingsTest, MistypedMembersFallBackToDefaults) {
  for (const char* text : {R"({"panelPort":"9000","pollIdleSeconds":"3","email":7,"panelPort":12.5})",
                           // Far outside any integer (found by fuzzing: the cast ran before the range check).
                           R"({"panelPort":3e30})", R"({"panelPort":-3e30})", R"({"panelPort":1e308})"}) {
    JsonObject o = LoadObject(text);
    EXPECT_EQ(Num(o, "panelPort").value, 8765) << text;
    EXPECT_EQ(Num(o, "pollIdleSeconds").value, 15) << text;
    EXPECT_EQ(TextMember(o, "email"), "") << text;
    EXPECT_EQ(TextMember(o, "panelHost"), "0.0.0.0") << text;
  }
  // Members of the right type survive next to mistyped ones.
  JsonObject mixed = LoadObject(R"({"panelPort":"x","panelHost":"::1","language":null})");
  EXPECT_EQ(TextMember(mixed, "panelHost"), "::1");
  EXPECT_EQ(TextMember(mixed, "language"), "tr");
}

TEST_F(SettingsTest, FileThatDoesNotParseIsKeptAsideAndThePanelStaysOnThisMachine) {
  struct Case {
    const char* text;
    const char* place;  // where the log says the error is
    const char* email;
    const char* device_id;
  } cases[] = {
      // A trailing comma after the last member, as a hand edit leaves it.
      {"{\n  \"email\": \"ayse@example.com\",\n  \"deviceId\": \"watcher-0123456789ab\",\n  \"panelHost\": "
       "\"0.0.0.0\",\n  \"panelPasswordHash\": \"pbkdf2$x\",\n}",
       "satır 6, sütun 1", "ayse@example.com", "watcher-0123456789ab"},
      // A number no double holds.
      {"{\"deviceId\":\"watcher-aaaaaaaaaaaa\",\"pollIdleSeconds\":1e400,\"email\":\"a\\u0040b.c\"}",
       "satır 1, sütun 58", "a@b.c", "watcher-aaaaaaaaaaaa"},
      // Valid JSON, but no object; cut short; not text at all.
      {"[1,2]", "JSON nesnesi değil", "", ""},
      {"{\"email\":\"x@y.z\",\"deviceId\":", "satır 1, sütun 29", "x@y.z", ""},
      {"\x01\x02\x03", "satır 1, sütun 1", "", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.File("settings.json");
    ASSERT_TRUE(WriteFileAtomic(path, c.text).ok());
    std::unique_ptr<Settings> settings = LoadSettings(path, clock_);
    // The broken text is kept whole, under a name that says when.
    EXPECT_EQ(ReadFile(path + ".broken-20270102T164500Z").value_or(""), c.text) << c.text;
    const SettingsValues v = settings->Get();
    EXPECT_EQ(v.panel_host, "127.0.0.1") << c.text;
    EXPECT_EQ(v.email, c.email) << c.text;
    if (*c.device_id != '\0') {
      EXPECT_EQ(v.device_id, c.device_id) << c.text;
    } else {
      EXPECT_TRUE(RE2::FullMatch(v.device_id, "watcher-[0-9a-f]{12}")) << v.device_id;
    }
    EXPECT_EQ(v.panel_password_hash, "") << c.text;
    EXPECT_EQ(v.setup_code, "") << c.text;  // loopback: no password, no code
    EXPECT_EQ(v.panel_port, 8765) << c.text;
    // The new file is complete and parses.
    EXPECT_EQ(DecodeSettings(ReadFile(path).value_or("")).panel_host, "127.0.0.1");
    EXPECT_NE(settings->BrokenFileNotice().find("settings.json.broken-20270102T164500Z"), std::string::npos);
    EXPECT_NE(settings->BrokenFileNotice().find(c.place), std::string::npos) << settings->BrokenFileNotice();
  }
}

TEST_F(SettingsTest, ABrokenFileKeptBeforeIsNeverReplaced) {
  const std::string path = dir_.File("settings.json");
  ASSERT_TRUE(WriteFileAtomic(path + ".broken-20270102T164500Z", "first").ok());
  ASSERT_TRUE(WriteFileAtomic(path, "second,").ok());
  std::unique_ptr<Settings> settings = LoadSettings(path, clock_);
  EXPECT_EQ(ReadFile(path + ".broken-20270102T164500Z").value_or(""), "first");
  // Kept nowhere else, so the start leaves it where it is.
  EXPECT_EQ(ReadFile(path).value_or(""), "second,");
  EXPECT_EQ(settings->Get().panel_host, "127.0.0.1");
  EXPECT_FALSE(settings->BrokenFileNotice().empty());
}

TEST_F(SettingsTest, AGoodFileCarriesNoNotice) {
  EXPECT_TRUE(LoadSettings(dir_.File("settings.json"), clock_)->BrokenFileNotice().empty());
  EXPECT_TRUE(LoadSettings(dir_.File("settings.json"), clock_)->BrokenFileNotice().empty());
}

TEST_F(SettingsTest, StaleTemporaryFileIsOverwritten) {
  FILE* f = std::fopen((dir_.File("settings.json.tmp")).c_str(), "w");
  std::fputs("{\"panelPort\": 1, garbage garbage garbage garbage garbage garbage", f);
  std::fclose(f);
  JsonObject o = LoadObject(R"({"panelPort":9000})");
  EXPECT_EQ(Num(o, "panelPort").value, 9000);
  EXPECT_NE(::access((dir_.File("settings.json.tmp")).c_str(), F_OK), 0);
}

TEST_F(SettingsTest, SaveWritesUpdatedFields) {
  std::unique_ptr<Settings> settings = LoadSettings(dir_.File("settings.json"), clock_);
  settings->Update([](SettingsValues& v) {
    v.email = "user@example.com";
    v.uid = "uid-1";
    v.setup_code.clear();
    v.panel_password_hash = "hash";
  });
  ASSERT_TRUE(settings->Save().ok());
  Result<JsonValue> v = ParseJson(ReadFile(dir_.File("settings.json")).value_or(""));
  ASSERT_TRUE(v);
  EXPECT_EQ(TextMember(v->AsObject(), "email"), "user@example.com");
  EXPECT_EQ(TextMember(v->AsObject(), "uid"), "uid-1");
  EXPECT_EQ(v->AsObject().count("setupCode"), 0u);
  EXPECT_EQ(DecodeSettings(ReadFile(dir_.File("settings.json")).value_or("")).panel_password_hash, "hash");
}

TEST_F(SettingsTest, UnwritableDataDirectoryKeepsTheRecordInMemory) {
  std::unique_ptr<Settings> settings = LoadSettings("/proc/vigla-cannot-exist/settings.json", clock_);
  EXPECT_EQ(settings->Get().panel_port, 8765);
  EXPECT_EQ(settings->Get().setup_code.size(), 6u);
}

TEST(SetupCodeTest, AlwaysSixDigits) {
  EXPECT_EQ(FormatSetupCode(42), "000042");
  EXPECT_EQ(FormatSetupCode(0), "000000");
  EXPECT_EQ(FormatSetupCode(4294967295u), "967295");
  EXPECT_EQ(FormatSetupCode(1000000), "000000");
  for (int i = 0; i < 20; ++i) {
    std::string code = NewSetupCode();
    EXPECT_TRUE(RE2::FullMatch(code, "[0-9]{6}")) << code;
  }
}

}  // namespace
}  // namespace vigla
