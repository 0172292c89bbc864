// Runs the built executable as a separate process, as a user would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <thread>

#include "account/firebase_config.h"
#include "app/fake_panel_for_test.h"
#include "base/files.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"
#include "install/local_ips.h"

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
  // `until`, the agent is sent SIGTERM once its log holds that text.
  int RunAgentProcess(std::vector<std::string> args, const std::string& until = "") {
    args.insert(args.begin(), VIGLA_EXECUTABLE);
    std::vector<std::string> env = {"VIGLA_DATA_DIR=" + data_.Path(), "PATH=" + bin_.Path() + ":/usr/bin:/bin",
                                    "HOME=" + data_.Path()};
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

}  // namespace
}  // namespace vigla
