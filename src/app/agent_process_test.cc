// Runs the built executable as a separate process, as a user would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "account/firebase_config.h"
#include "app/fake_notify_socket_for_test.h"
#include "app/fake_panel_for_test.h"
#include "base/files.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"
#include "install/local_ips.h"
#include "net/http_client.h"
#include "net/socket.h"

extern char** environ;

namespace vigla {
namespace {

class AgentProcessTest : public ::testing::Test {
 protected:
  AgentProcessTest() {
    // A stand-in for xdg-open that records the address it was asked to open.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (bin_.File("opened")) + "'\n";
    EXPECT_TRUE(WriteFileAtomic(bin_.File("xdg-open"), script).ok());
    ::chmod((bin_.File("xdg-open")).c_str(), 0755);
  }

  void WriteSettings(const std::string& json) { ASSERT_TRUE(WriteFileAtomic(data_.File("settings.json"), json).ok()); }

  // Runs the agent with the given arguments; returns its exit status. With
  // `until`, the agent is sent SIGTERM once its log holds that text, after
  // `while_running` has done what it does with the running agent.
  int RunAgentProcess(std::vector<std::string> args, const std::string& until = "",
                      const std::function<void()>& while_running = {}) {
    args.insert(args.begin(), VIGLA_EXECUTABLE);
    std::vector<std::string> env = {"VIGLA_DATA_DIR=" + data_.Path(), "PATH=" + bin_.Path() + ":/usr/bin:/bin",
                                    "HOME=" + data_.Path()};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (data_.File("stderr")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    if (!until.empty()) {
      for (int i = 0; i < 1000 && Log().find(until) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (while_running) while_running();
      ::kill(pid, SIGTERM);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Stderr() { return ReadFile(data_.File("stderr")).value_or(""); }
  std::string Log() { return ReadFile(data_.File("vigla.log")).value_or(""); }

  // xdg-open is started and not waited for, so its record may come late.
  std::string OpenedAddresses() {
    for (int i = 0; i < 500; ++i) {
      Result<std::string> text = ReadFile(bin_.File("opened"));
      if (text && !text->empty() && text->back() == '\n') return *text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

  TempDir data_;
  TempDir bin_;
  std::vector<std::string> extra_env_;  // "NAME=value" for the agent
};

TEST_F(AgentProcessTest, FirstStartWritesSettingsAndTheStartLines) {
  int port = FreeLoopbackPort();
  WriteSettings("{\"panelPort\":" + std::to_string(port) + "}");
  // It serves its panel until a termination signal ends it in order.
  EXPECT_EQ(RunAgentProcess({}, "Panel: http://127.0.0.1:"), 0);
  std::string log = Log();
  EXPECT_EQ(Stderr(), log);
  std::string code;
  const std::string time = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ";
  std::string expected = time + "Sparvel Vigla 0\\.4\\.0 başlıyor\n" + time +
                         "Panel kurulum kodu: (\\d{6}) \\(panel şifresi oluştururken istenir\\)\n";
  // A build without the account's key says so, and what to do.
  if (FirebaseConfigFromBuild().api_key.empty()) {
    expected += time + RE2::QuoteMeta("Hesap hizmeti bu derlemede yapılandırılmamış (Web API anahtarı yok): ") + ".*\n";
  }
  // Listening on every address, it names the LAN addresses beside loopback.
  expected += time + "Panel: http://127\\.0\\.0\\.1:" + std::to_string(port) + "/\n";
  for (const std::string& ip : LocalIPs()) {
    expected += time + RE2::QuoteMeta("Panel: http://" + ip + ":" + std::to_string(port) + "/") + "\n";
  }
  EXPECT_TRUE(RE2::FullMatch(log, expected, &code)) << log;
  std::string settings = ReadFile(data_.File("settings.json")).value_or("");
  EXPECT_NE(settings.find("\"setupCode\": \"" + code + "\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("\"deviceId\": \"watcher-"), std::string::npos) << settings;
}

TEST_F(AgentProcessTest, SecondStartAsksTheRunningLoopbackAgentToShowItsPanel) {
  FakePanel running;
  WriteSettings("{\"panelHost\":\"127.0.0.1\",\"panelPort\":" + std::to_string(running.Port()) + "}");
  EXPECT_EQ(RunAgentProcess({}), 0);
  std::vector<std::string> requests = running.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("POST /api/show ", 0), 0u);
  EXPECT_EQ(Log().find("başlıyor"), std::string::npos);
  EXPECT_EQ(Stderr(), "");
  EXPECT_TRUE(ReadFile(data_.File("settings.json")));  // settings are saved before the probe
}

TEST_F(AgentProcessTest, SecondStartOpensTheBrowserWhenThePanelNeedsAPassword) {
  FakePanel running;
  WriteSettings("{\"panelHost\":\"0.0.0.0\",\"panelPort\":" + std::to_string(running.Port()) + "}");
  EXPECT_EQ(RunAgentProcess({"-no-tray"}), 0);
  EXPECT_EQ(OpenedAddresses(), "http://127.0.0.1:" + std::to_string(running.Port()) + "/\n");
  EXPECT_TRUE(running.Requests().empty());
  EXPECT_EQ(Log().find("başlıyor"), std::string::npos);
}

TEST_F(AgentProcessTest, RefusedShowRequestFallsBackToTheBrowser) {
  FakePanel running(403);
  WriteSettings("{\"panelHost\":\"localhost\",\"panelPort\":" + std::to_string(running.Port()) + "}");
  EXPECT_EQ(RunAgentProcess({}), 0);
  EXPECT_EQ(running.Requests().size(), 1u);
  EXPECT_EQ(OpenedAddresses(), "http://127.0.0.1:" + std::to_string(running.Port()) + "/\n");
}

TEST_F(AgentProcessTest, PanelThatCannotListenEndsTheAgentWithStatusOne) {
  // An address this machine does not have: the probe on 127.0.0.1 finds
  // nobody, and listening fails.
  WriteSettings("{\"panelHost\":\"192.0.2.1\",\"panelPort\":" + std::to_string(FreeLoopbackPort()) + "}");
  EXPECT_EQ(RunAgentProcess({}), 1);
  EXPECT_NE(Log().find("Panel başlatılamadı: listen tcp 192.0.2.1:"), std::string::npos) << Log();
}

TEST_F(AgentProcessTest, HelpAndBadOptionsEndBeforeAnythingIsWritten) {
  EXPECT_EQ(RunAgentProcess({"-help"}), 0);
  EXPECT_NE(Stderr().find("Usage of "), std::string::npos);
  EXPECT_EQ(RunAgentProcess({"-open=perhaps"}), 2);
  EXPECT_NE(Stderr().find("invalid boolean value \"perhaps\" for -open: parse error"), std::string::npos);
  // A word that is no command does not start the agent.
  for (const char* word : {"help", "instal"}) {
    EXPECT_EQ(RunAgentProcess({word}), 2) << word;
    EXPECT_EQ(Stderr().rfind(std::string("Bilinmeyen komut: ") + word + "\nUsage of ", 0), 0u) << Stderr();
  }
  EXPECT_EQ(Log(), "");
  EXPECT_FALSE(ReadFile(data_.File("settings.json")));
}

TEST_F(AgentProcessTest, SettingsWithATypoAreKeptAsideAndThePanelListensOnThisMachineOnly) {
  // A trailing comma: the file was for a LAN panel with a password, on a
  // port of its own, which is lost with the rest (the default port comes
  // back).
  const int port = FreeLoopbackPort();
  const std::string typo =
      "{\n  \"email\": \"ayse@example.com\",\n  \"deviceId\": \"watcher-0123456789ab\",\n"
      "  \"panelHost\": \"0.0.0.0\",\n  \"panelPort\": " +
      std::to_string(port) + ",\n  \"panelPasswordHash\": \"pbkdf2$x\",\n}";
  WriteSettings(typo);
  std::string state;
  EXPECT_EQ(RunAgentProcess(
                {}, "Panel: http://127.0.0.1:",
                [&] {
                  HttpClient http(std::chrono::seconds(10), HttpClient::Proxy::kNone);
                  Result<HttpReply> reply = http.Send({"GET", "http://127.0.0.1:8765/api/panel", {}, std::nullopt});
                  if (reply) state = reply->body;
                }),
            0);
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(data_.Path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("settings.json.broken-", 0) == 0) kept.push_back(name);
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(kept[0], "settings\\.json\\.broken-\\d{8}T\\d{6}Z"));
  EXPECT_EQ(ReadFile(data_.File(kept[0])).value_or(""), typo);
  const std::string log = Log();
  // One line says what happened and where the error is.
  EXPECT_TRUE(RE2::PartialMatch(log, "\\n?[^\\n]*Ayar dosyası bozuk, " + RE2::QuoteMeta(kept[0]) +
                                         " olarak saklandı[^\\n]*satır 7, sütun 1[^\\n]*\\n"))
      << log;
  // Only this machine reaches the panel now, and it needs no setup code.
  EXPECT_EQ(log.find("Panel kurulum kodu"), std::string::npos) << log;
  for (const std::string& ip : LocalIPs()) EXPECT_EQ(log.find("Panel: http://" + ip), std::string::npos) << log;
  const SettingsValues saved = DecodeSettings(ReadFile(data_.File("settings.json")).value_or(""));
  EXPECT_EQ(saved.panel_host, "127.0.0.1");
  EXPECT_EQ(saved.panel_port, 8765);
  EXPECT_EQ(saved.email, "ayse@example.com");
  EXPECT_EQ(saved.device_id, "watcher-0123456789ab");
  // The panel tells its user.
  Result<JsonValue> parsed = ParseJson(state);
  ASSERT_TRUE(parsed && parsed->IsObject()) << state;
  EXPECT_NE(TextMember(parsed->AsObject(), "settingsNotice").find(kept[0]), std::string::npos) << state;
}

TEST_F(AgentProcessTest, ASharedDataFolderIsRefusedAndLeftAsItIs) {
  // As /tmp is: everyone may write to it, another user's file is in it.
  ASSERT_TRUE(WriteFileAtomic(data_.File("theirs"), "x").ok());
  ASSERT_EQ(::chmod(data_.Path().c_str(), 01777), 0);
  EXPECT_EQ(RunAgentProcess({}), 1);
  EXPECT_EQ(Stderr(), "Veri klasörü kullanılamaz: " + data_.Path() +
                          " başkalarınca yazılabilir (izinler 1777). Kasa ve ayarlar başkalarının erişebildiği bir "
                          "yerde duramaz; VIGLA_DATA_DIR ile bu kullanıcının kendi klasörünü verin.\n");
  struct stat st {};
  ASSERT_EQ(::stat(data_.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_FALSE(ReadFile(data_.File("settings.json")));
  EXPECT_FALSE(ReadFile(data_.File("vigla.log")));
  EXPECT_EQ(ReadFile(data_.File("theirs")).value_or(""), "x");
}

// A panel on "::1" alone is reached there by everything the agent does
// itself: its log line, -open, a second start's probe and show request,
// and the show route; its Host check lets the logged address in.
TEST_F(AgentProcessTest, APanelOnIpv6LoopbackIsReachedWhereItListens) {
  const int port = FreeLoopbackPort();
  const std::string url = "http://[::1]:" + std::to_string(port) + "/";
  WriteSettings("{\"panelHost\":\"::1\",\"panelPort\":" + std::to_string(port) + "}");
  long status = 0;
  int second_start = -1;
  std::string opened;
  EXPECT_EQ(RunAgentProcess({"-open"}, "Panel: " + url,
                            [&] {
                              HttpClient http(std::chrono::seconds(10), HttpClient::Proxy::kNone);
                              Result<HttpReply> reply = http.Send({"GET", url + "api/panel", {}, std::nullopt});
                              if (reply) status = reply->status;
                              opened = OpenedAddresses();  // -open's
                              second_start = RunAgentProcess({});
                              for (int i = 0; i < 500 && OpenedAddresses() == opened; ++i) {
                                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                              }
                              opened = OpenedAddresses();
                            }),
            0);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(second_start, 0);
  // -open's page, then the one the show route opened for the second start.
  EXPECT_EQ(opened, url + "\n" + url + "\n");
  EXPECT_NE(Log().find("Panel: " + url + "\n"), std::string::npos) << Log();
}

// As systemd runs the service: readiness once the panel listens, then the
// watchdog's pings at half its timeout, and word of the stop.
TEST_F(AgentProcessTest, UnderSystemdItSaysWhenItIsReadyPingsTheWatchdogAndSaysWhenItStops) {
  FakeNotifySocket systemd(bin_.File("notify"));
  ASSERT_TRUE(systemd.Bound());
  extra_env_ = {"NOTIFY_SOCKET=" + systemd.Path(), "WATCHDOG_USEC=400000"};
  const int port = FreeLoopbackPort();
  WriteSettings("{\"panelHost\":\"127.0.0.1\",\"panelPort\":" + std::to_string(port) + "}");
  std::vector<std::string> messages;
  bool panel_listened_first = false;
  EXPECT_EQ(RunAgentProcess({"-no-tray"}, "Panel: http://127.0.0.1:",
                            [&] {
                              std::optional<std::string> ready = systemd.Next();
                              panel_listened_first = DialTcp("127.0.0.1", static_cast<uint16_t>(port), RealClock(),
                                                             RealClock().Now() + std::chrono::seconds(10))
                                                         .has_value();
                              messages.push_back(ready.value_or("<none>"));
                              for (int i = 0; i < 3; ++i) messages.push_back(systemd.Next().value_or("<none>"));
                            }),
            0);
  while (std::optional<std::string> more = systemd.Next(std::chrono::seconds(5))) {
    messages.push_back(*more);
    if (*more == "STOPPING=1") break;
  }
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(messages[0], "READY=1");
  EXPECT_TRUE(panel_listened_first);
  for (size_t i = 1; i + 1 < messages.size(); ++i) EXPECT_EQ(messages[i], "WATCHDOG=1") << i;
  EXPECT_EQ(messages.back(), "STOPPING=1");
}

// Another program on the panel port: under systemd the agent does not take
// it for itself, says why and fails, so the unit's start limit ends the
// retries.
TEST_F(AgentProcessTest, UnderSystemdATakenPanelPortFailsTheStartWithTheReason) {
  FakeNotifySocket systemd(bin_.File("notify"));
  extra_env_ = {"NOTIFY_SOCKET=" + systemd.Path(), "WATCHDOG_USEC=400000"};
  for (const char* host : {"127.0.0.1", "0.0.0.0"}) {
    FakePanel other;
    WriteSettings(std::string("{\"panelHost\":\"") + host + "\",\"panelPort\":" + std::to_string(other.Port()) + "}");
    EXPECT_EQ(RunAgentProcess({"-no-tray"}), 1) << host;
    EXPECT_NE(Log().find("Panel portu " + std::to_string(other.Port()) +
                         " kullanımda: http://127.0.0.1:" + std::to_string(other.Port()) +
                         "/ adresinde başka bir program yanıt veriyor; servis başlatılmadı\n"),
              std::string::npos)
        << Log();
    EXPECT_TRUE(other.Requests().empty()) << host;  // nothing asked of the other program
    EXPECT_EQ(systemd.Next(std::chrono::milliseconds(200)), std::nullopt) << host;  // never ready
    EXPECT_EQ(Log().find("başlıyor"), std::string::npos);
  }
  EXPECT_EQ(ReadFile(bin_.File("opened")).value_or(""), "");
}

}  // namespace
}  // namespace vigla
