#include "install/commands.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include "base/files.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/testing/temp_dir.h"
#include "install/local_ips.h"

namespace vigla {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr char kExpectedUnit[] =
    "[Unit]\n"
    "Description=Sparvel Vigla (yerel ağ yazıcı izleyici)\n"
    "Documentation=man:sparvel-vigla(1)\n"
    "Wants=network-online.target\n"
    "After=network-online.target\n"
    "StartLimitIntervalSec=300\n"
    "StartLimitBurst=5\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "NotifyAccess=main\n"
    "User=vigla\n"
    "Group=vigla\n"
    "Environment=VIGLA_DATA_DIR=/var/lib/sparvel-vigla\n"
    "EnvironmentFile=-/etc/default/sparvel-vigla\n"
    "ExecStart=/opt/sparvel-vigla/sparvel-vigla -no-tray\n"
    "Restart=always\n"
    "RestartSec=10\n"
    "TimeoutStartSec=300\n"
    "WatchdogSec=60\n"
    "StateDirectory=sparvel-vigla\n"
    "StateDirectoryMode=0700\n"
    "UMask=0077\n"
    "NoNewPrivileges=true\n"
    "ProtectSystem=strict\n"
    "ProtectHome=true\n"
    "PrivateTmp=true\n"
    "PrivateDevices=true\n"
    "PrivateIPC=true\n"
    "PrivateUsers=true\n"
    "PrivateMounts=true\n"
    "ProtectKernelTunables=true\n"
    "ProtectKernelModules=true\n"
    "ProtectKernelLogs=true\n"
    "ProtectControlGroups=true\n"
    "ProtectClock=true\n"
    "ProtectHostname=true\n"
    "ProtectProc=invisible\n"
    "ProcSubset=pid\n"
    "RestrictSUIDSGID=true\n"
    "RestrictRealtime=true\n"
    "RestrictNamespaces=true\n"
    "LockPersonality=true\n"
    "MemoryDenyWriteExecute=true\n"
    "RemoveIPC=true\n"
    "DevicePolicy=closed\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged\n"
    "SystemCallErrorNumber=EPERM\n"
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n"
    "CapabilityBoundingSet=\n"
    "AmbientCapabilities=\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

constexpr char kPackageQuery[] = "dpkg-query --search /opt/sparvel-vigla/sparvel-vigla";
constexpr char kMdnsQuery[] = "systemctl --quiet is-active avahi-daemon.service";

constexpr char kNoCodeLine[] =
    "Panelde önce bir panel şifresi oluşturun (kurulum kodu için: sudo /opt/sparvel-vigla/sparvel-vigla "
    "setup-code).\n";

std::string ReadText(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  EXPECT_TRUE(text.has_value()) << path;
  return text.value_or("");
}

void WriteText(const std::string& path, const std::string& text) {
  ASSERT_TRUE(MakeDirs(fs::path(path).parent_path(), 0700).ok());
  ASSERT_TRUE(WriteFileAtomic(path, text).ok());
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// A machine below a temporary root whose external programs are stand-ins
// that record how they were called and fail when told to.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    paths_ = std::make_unique<ServicePaths>(root_);
    MakeSystemdMachine();
  }

  Machine TestMachine(bool is_root = true) {
    return Machine{
        .out = out_,
        .root = root_,
        .is_root = is_root,
        .run =
            [this](const std::string& program, const std::vector<std::string>& args, ChildOutput output) {
              std::string line = program;
              for (const std::string& a : args) line += " " + a;
              calls_.push_back(line);
              if (output == ChildOutput::kDiscarded) discarded_.insert(line);
              const bool unowned = program == "dpkg-query" && !packaged_;
              if (unowned || failing_.count(program) || failing_.count(line)) {
                return Error(ErrorCode::kUnavailable, program + " çıkış kodu 1 ile bitti");
              }
              return Status::Ok();
            },
        .sleep =
            [this](std::chrono::milliseconds d) {
              sleeps_.push_back(d);
              if (on_sleep_) on_sleep_(sleeps_.size());
            },
        .data_dir = data_dir_,
    };
  }

  std::optional<int> Command(std::vector<std::string> args, bool is_root = true) {
    std::vector<std::string> command_line = {"/usr/local/bin/sparvel-vigla", "-open"};
    command_line.insert(command_line.end(), args.begin(), args.end());
    return HandleInstall(args, command_line, TestMachine(is_root));
  }

  std::string Under(const std::string& path) const { return root_ + path; }

  // What a machine with systemd has before the agent arrives.
  void MakeSystemdMachine() {
    fs::remove_all(root_);
    fs::create_directories(Under("/etc/systemd/system"));
    fs::create_directories(Under("/opt"));
    fs::create_directories(Under("/var/lib"));
  }

  // Paths below the root, for comparing what a command left behind.
  std::set<std::string> Tree() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) out.insert(e.path().string().substr(root_.size()));
    return out;
  }

  TempDir temp_;
  const std::string root_ = temp_.Path();
  std::unique_ptr<ServicePaths> paths_;
  std::string data_dir_ = kServiceDataDir;  // the agent's folder by its rules: root's
  std::ostringstream out_;
  std::vector<std::string> calls_;
  std::set<std::string> discarded_;
  std::set<std::string> failing_;
  bool packaged_ = false;  // dpkg owns the installed executable
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void(size_t)> on_sleep_;
};

TEST_F(CommandsTest, OtherArgumentsAreNoCommand) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"installl"}, {"Install"}, {"false"}, {"run", "install"}}) {
    EXPECT_EQ(Command(args, false), std::nullopt);
    EXPECT_EQ(Command(args, true), std::nullopt);
  }
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(CommandsTest, NormalUserIsToldToUseSudoAndNothingChanges) {
  WriteText(paths_->settings, "{\"panelPasswordHash\":\"pbkdf2$x\"}");
  const std::set<std::string> before = Tree();
  for (const char* command : {"install", "uninstall", "setup-code", "reset-panel"}) {
    out_.str("");
    EXPECT_EQ(Command({command, "extra"}, false), 1);
    EXPECT_EQ(out_.str(),
              std::string("Bu işlem için yönetici izni gerekir:  sudo /usr/local/bin/sparvel-vigla -open ") + command +
                  " extra\n");
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(Tree(), before);
}

TEST_F(CommandsTest, InstallOnMachineWithoutServiceUser) {
  failing_ = {"id"};
  EXPECT_EQ(Command({"install"}), 0);

  EXPECT_THAT(calls_, ElementsAre(kPackageQuery, "id -u vigla",
                                  "useradd --system --no-create-home --shell /usr/sbin/nologin vigla",
                                  "systemctl stop sparvel-vigla", "chown -R vigla:vigla " + paths_->data_dir,
                                  "systemctl daemon-reload", "systemctl enable --now sparvel-vigla", kMdnsQuery));
  // Only the probes are silenced.
  EXPECT_EQ(discarded_, (std::set<std::string>{kPackageQuery, "id -u vigla", kMdnsQuery}));

  EXPECT_EQ(ReadText(Under("/etc/systemd/system/sparvel-vigla.service")), kExpectedUnit);
  EXPECT_EQ(Mode(Under("/etc/systemd/system/sparvel-vigla.service")), 0644u);
  EXPECT_EQ(Mode(Under("/opt/sparvel-vigla")), 0755u);
  EXPECT_EQ(Mode(Under("/opt/sparvel-vigla/sparvel-vigla")), 0755u);
  EXPECT_EQ(Mode(Under("/var/lib/sparvel-vigla")), 0700u);
  EXPECT_TRUE(ReadText(Under("/opt/sparvel-vigla/sparvel-vigla")) == ReadText("/proc/self/exe"));
  EXPECT_FALSE(fs::exists(Under("/opt/sparvel-vigla/sparvel-vigla.new")));
  EXPECT_FALSE(fs::exists(Under("/etc/systemd/system/sparvel-vigla.service.tmp")));

  std::string expected =
      "\n✅ Sparvel Vigla kuruldu ve çalışıyor (açılışta kendiliğinden başlar).\n\n"
      "Telefondan veya bilgisayardan paneli açın:\n"
      "   http://" +
      HostName() + ".local:8765\n";
  for (const std::string& ip : LocalIPs()) expected += "   http://" + ip + ":8765\n";
  expected += std::string("\n") + kNoCodeLine +
              "Sonra Sparvel hesabınızla giriş yapın.\n"
              "Kaldırmak için:  sudo /opt/sparvel-vigla/sparvel-vigla uninstall\n";
  EXPECT_EQ(out_.str(), expected);
}

TEST_F(CommandsTest, InstallWithExistingServiceUserCreatesNoUser) {
  EXPECT_EQ(Command({"install"}), 0);
  EXPECT_THAT(calls_, ElementsAre(kPackageQuery, "id -u vigla", "systemctl stop sparvel-vigla",
                                  "chown -R vigla:vigla " + paths_->data_dir, "systemctl daemon-reload",
                                  "systemctl enable --now sparvel-vigla", kMdnsQuery));
}

TEST_F(CommandsTest, WithoutAnMdnsResponderNoLocalNameIsPrinted) {
  failing_ = {kMdnsQuery};
  EXPECT_EQ(Command({"install"}), 0);
  std::string expected =
      "\n✅ Sparvel Vigla kuruldu ve çalışıyor (açılışta kendiliğinden başlar).\n\n"
      "Telefondan veya bilgisayardan paneli açın:\n";
  for (const std::string& ip : LocalIPs()) expected += "   http://" + ip + ":8765\n";
  EXPECT_THAT(out_.str(), ::testing::StartsWith(expected + "\n"));
  EXPECT_THAT(out_.str(), ::testing::Not(HasSubstr(".local")));
}

TEST_F(CommandsTest, InstallStepFailures) {
  struct Case {
    std::set<std::string> failing;
    std::optional<std::string> error;  // nullopt: the install succeeds
    std::string last_call;
  };
  const Case cases[] = {
      {{"id", "useradd"},
       "Kurulum hatası: kullanıcı oluşturulamadı: useradd çıkış kodu 1 ile bitti\n",
       "useradd --system --no-create-home --shell /usr/sbin/nologin vigla"},
      // systemd's record tells why.
      {{"systemctl enable --now sparvel-vigla"},
       "Kurulum hatası: servis başlatılamadı: systemctl çıkış kodu 1 ile bitti\n",
       "journalctl --unit=sparvel-vigla.service --lines=5 --output=cat --no-pager"},
      // These results are ignored.
      {{"systemctl stop sparvel-vigla", "systemctl daemon-reload", "chown"}, std::nullopt, kMdnsQuery},
  };
  for (const Case& c : cases) {
    MakeSystemdMachine();
    calls_.clear();
    out_.str("");
    failing_ = c.failing;
    EXPECT_EQ(Command({"install"}), c.error ? 1 : 0);
    EXPECT_EQ(calls_.back(), c.last_call);
    if (c.error) {
      EXPECT_EQ(out_.str(), *c.error);
    } else {
      EXPECT_THAT(out_.str(), HasSubstr("kuruldu ve çalışıyor"));
    }
  }
  // A failed user creation stops before anything is written.
  failing_ = {"id", "useradd"};
  MakeSystemdMachine();
  const std::set<std::string> before = Tree();
  EXPECT_EQ(Command({"install"}), 1);
  EXPECT_EQ(Tree(), before);
}

TEST_F(CommandsTest, InstallTwiceKeepsSettingsAndVaultAndReplacesProgramAndUnit) {
  ASSERT_EQ(Command({"install"}), 0);
  const std::string settings = "{\n  \"email\": \"a@b.c\",\n  \"panelPasswordHash\": \"pbkdf2$x\"\n}";
  WriteText(paths_->settings, settings);
  WriteText(paths_->data_dir + "/vault.json", "{\"v\":1}");
  WriteText(paths_->executable, "old program");
  WriteText(paths_->unit_file, "[Unit]\n");
  out_.str("");

  ASSERT_EQ(Command({"install"}), 0);
  EXPECT_EQ(ReadText(paths_->settings), settings);
  EXPECT_EQ(ReadText(paths_->data_dir + "/vault.json"), "{\"v\":1}");
  EXPECT_TRUE(ReadText(paths_->executable) == ReadText("/proc/self/exe"));
  EXPECT_EQ(Mode(paths_->executable), 0755u);
  EXPECT_EQ(ReadText(paths_->unit_file), kExpectedUnit);
  EXPECT_EQ(Mode(paths_->unit_file), 0644u);
  // A password exists, so no code appears and the user is pointed elsewhere.
  EXPECT_THAT(out_.str(), HasSubstr(kNoCodeLine));
}

TEST_F(CommandsTest, InstallWaitsForTheServicesSetupCode) {
  // The service writes its code after the third poll.
  on_sleep_ = [this](size_t n) {
    if (n == 3) WriteText(paths_->settings, "{\"panelHost\":\"0.0.0.0\",\"setupCode\":\"004711\"}");
  };
  ASSERT_EQ(Command({"install"}), 0);
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(250)));
  EXPECT_THAT(out_.str(), HasSubstr("\nPanelde önce bu KURULUM KODUYLA bir panel şifresi oluşturun:   004711\n"
                                    "Sonra Sparvel hesabınızla giriş yapın.\n"));
  EXPECT_THAT(out_.str(), ::testing::Not(HasSubstr("setup-code).")));
}

TEST_F(CommandsTest, InstallGivesUpOnTheSetupCodeAfterFiveSeconds) {
  ASSERT_EQ(Command({"install"}), 0);
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(20, std::chrono::milliseconds(250)));
  EXPECT_THAT(out_.str(), HasSubstr(kNoCodeLine));
}

TEST_F(CommandsTest, UninstallRemovesEverythingTheAgentLeft) {
  ASSERT_EQ(Command({"install"}), 0);
  WriteText(paths_->settings, "{}");
  WriteText(paths_->data_dir + "/vault.json", "{}");
  // A link in the service's data must not lead root to delete elsewhere.
  const std::string outside = Under("/home/user/keep.txt");
  WriteText(outside, "keep");
  fs::create_directory_symlink(Under("/home/user"), paths_->data_dir + "/link");
  calls_.clear();
  out_.str("");

  EXPECT_EQ(Command({"uninstall"}), 0);
  EXPECT_THAT(calls_, ElementsAre(kPackageQuery, "systemctl disable --now sparvel-vigla", "systemctl daemon-reload",
                                  "userdel vigla"));
  EXPECT_FALSE(fs::exists(paths_->unit_file));
  EXPECT_FALSE(fs::exists(paths_->install_dir));
  EXPECT_FALSE(fs::exists(paths_->data_dir));
  EXPECT_TRUE(fs::exists(Under("/opt")));
  EXPECT_EQ(ReadText(outside), "keep");
  EXPECT_EQ(out_.str(), "Sparvel Vigla kaldırıldı. (Sparvel hesabınızdaki verilere dokunulmadı.)\n");
}

TEST_F(CommandsTest, UninstallOnCleanMachineStillSucceeds) {
  failing_ = {"systemctl", "userdel"};
  EXPECT_EQ(Command({"uninstall"}), 0);
  EXPECT_EQ(calls_.size(), 4u);
  EXPECT_EQ(out_.str(), "Sparvel Vigla kaldırıldı. (Sparvel hesabınızdaki verilere dokunulmadı.)\n");
}

TEST_F(CommandsTest, InstallAndUninstallLeaveAPackagedAgentToApt) {
  ASSERT_EQ(Command({"install"}), 0);
  WriteText(paths_->settings, "{\"setupCode\":\"012345\"}");
  packaged_ = true;
  const std::set<std::string> before = Tree();
  for (const char* command : {"install", "uninstall"}) {
    calls_.clear();
    out_.str("");
    EXPECT_EQ(Command({command}), 1);
    EXPECT_EQ(out_.str(), "Sparvel Vigla paketle kurulmuş; güncellemek ve kaldırmak için apt kullanın.\n");
    EXPECT_THAT(calls_, ElementsAre(kPackageQuery));
    EXPECT_EQ(discarded_.count(kPackageQuery), 1u);
  }
  EXPECT_EQ(Tree(), before);
  // The commands that only read or reset the panel work on a packaged agent.
  calls_.clear();
  out_.str("");
  EXPECT_EQ(Command({"setup-code"}), 0);
  EXPECT_EQ(out_.str(), "Panel kurulum kodu: 012345\n");
  EXPECT_EQ(Command({"reset-panel"}), 0);
  EXPECT_THAT(calls_, ElementsAre("systemctl restart sparvel-vigla"));
}

TEST_F(CommandsTest, SetupCodeOfTheService) {
  const std::string settings = paths_->settings;
  struct Case {
    std::optional<std::string> file;  // nullopt: no settings file
    int exit_status;
    std::string output;
  } cases[] = {
      {"{\n  \"panelHost\": \"0.0.0.0\",\n  \"setupCode\": \"012345\"\n}", 0, "Panel kurulum kodu: 012345\n"},
      {"{\"panelPasswordHash\":\"pbkdf2$x\"}", 0,
       "Panel şifresi zaten oluşturulmuş. Unuttuysanız:  sudo /opt/sparvel-vigla/sparvel-vigla reset-panel\n"},
      {std::nullopt, 1, "Ayar dosyası yok: " + settings + "\nSparvel Vigla bu klasörle hiç başlatılmamış.\n"},
      {"{\"setupCode\":", 1, "Ayar dosyası okunamadı: " + settings + " bir JSON nesnesi değil\n"},
      {"[\"setupCode\"]", 1, "Ayar dosyası okunamadı: " + settings + " bir JSON nesnesi değil\n"},
      {"{\"setupCode\":123456,\"panelHost\":\"127.0.0.1\"}", 1,
       "Bu ayarlarda kurulum kodu yok: panel yalnızca bu makineden açılıyorsa şifre istemez; yoksa Sparvel Vigla "
       "başladığında kodu yazar.\n"},
  };
  for (const Case& c : cases) {
    fs::remove(settings);
    if (c.file) WriteText(settings, *c.file);
    out_.str("");
    EXPECT_EQ(Command({"setup-code"}), c.exit_status) << c.file.value_or("(none)");
    EXPECT_EQ(out_.str(), c.output) << c.file.value_or("(none)");
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(CommandsTest, SetupCodeOfAnAgentRunByHandNeedsNoRoot) {
  // The folder of an agent started by a user from a build, by its rules.
  data_dir_ = Under("/home/ayse/.sparvel-vigla");
  const std::string settings = data_dir_ + "/settings.json";
  fs::remove_all(paths_->data_dir);
  EXPECT_EQ(Command({"setup-code"}, false), 1);
  EXPECT_EQ(out_.str(), "Ayar dosyası yok: " + settings + "\nSparvel Vigla bu klasörle hiç başlatılmamış.\n");
  // Where the service lives too, its command is the likelier wish.
  fs::create_directories(paths_->data_dir);
  out_.str("");
  EXPECT_EQ(Command({"setup-code"}, false), 1);
  EXPECT_EQ(out_.str(), "Ayar dosyası yok: " + settings +
                            "\nSparvel Vigla bu klasörle hiç başlatılmamış. Servisin kodu için:  sudo "
                            "/opt/sparvel-vigla/sparvel-vigla setup-code\n");

  WriteText(settings, "{\"setupCode\":\"654321\"}");
  out_.str("");
  EXPECT_EQ(Command({"setup-code"}, false), 0);
  EXPECT_EQ(out_.str(), "Panel kurulum kodu: 654321\n");

  WriteText(settings, "{\"panelPasswordHash\":\"pbkdf2$x\"}");
  out_.str("");
  EXPECT_EQ(Command({"setup-code"}, false), 0);
  EXPECT_EQ(out_.str(), "Panel şifresi zaten oluşturulmuş. Unuttuysanız:  Sparvel Vigla'yı durdurun, " + settings +
                            " dosyasından \"panelPasswordHash\" satırını silin ve yeniden başlatın; yeni kurulum "
                            "kodunu yazar.\n");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(CommandsTest, ResetPanelKeepsEveryOtherMemberAndTheOwner) {
  WriteText(paths_->settings,
            "{\"uid\":\"u1\",\"panelPasswordHash\":\"pbkdf2$x\",\"panelPort\":8765,\"pollIdleSeconds\":1.5,"
            "\"futureThing\":{\"list\":[true,null],\"empty\":{}},\"deviceId\":\"watcher-0a0b0c0d0e0f\"}");
  // The service user owns its folder and the file, as the installer leaves them.
  ASSERT_EQ(::chown(paths_->data_dir.c_str(), 4321, 4322), 0);
  ASSERT_EQ(::chown(paths_->settings.c_str(), 4321, 4322), 0);
  ASSERT_EQ(::chmod(paths_->settings.c_str(), 0640), 0);

  EXPECT_EQ(Command({"reset-panel"}), 0);

  const std::string text = ReadText(paths_->settings);
  Result<JsonValue> parsed = ParseJson(text);
  ASSERT_TRUE(parsed.has_value());
  const std::string code = TextMember(parsed->AsObject(), "setupCode");
  EXPECT_THAT(code, MatchesRegex("[0-9]{6}"));
  EXPECT_EQ(text,
            "{\n"
            "  \"deviceId\": \"watcher-0a0b0c0d0e0f\",\n"
            "  \"futureThing\": {\n"
            "    \"empty\": {},\n"
            "    \"list\": [\n"
            "      true,\n"
            "      null\n"
            "    ]\n"
            "  },\n"
            "  \"panelPasswordHash\": \"\",\n"
            "  \"panelPort\": 8765,\n"
            "  \"pollIdleSeconds\": 1.5,\n"
            "  \"setupCode\": \"" +
                code +
                "\",\n"
                "  \"uid\": \"u1\"\n"
                "}");
  struct stat st {};
  ASSERT_EQ(::stat(paths_->settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_FALSE(fs::exists(paths_->settings + ".tmp"));
  // The owner was set on the open file; nothing changes the owner of a path.
  EXPECT_THAT(calls_, ElementsAre("systemctl restart sparvel-vigla"));
  EXPECT_EQ(out_.str(), "Panel şifresi sıfırlandı. Yeni kurulum kodu: " + code + "\n");
  // The service would now hand out this code.
  out_.str("");
  EXPECT_EQ(Command({"setup-code"}), 0);
  EXPECT_EQ(out_.str(), "Panel kurulum kodu: " + code + "\n");
}

TEST_F(CommandsTest, ResetPanelNeverHandsALinkedFileToTheServiceUser) {
  // The service user owns the data folder and may swap a link in for the
  // settings file, aiming at a file only root may read.
  const std::string victim = root_ + "/shadow";
  WriteText(victim, "{\"secret\":\"root only\"}");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  WriteText(paths_->settings, "{}");
  ASSERT_EQ(::unlink(paths_->settings.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), paths_->settings.c_str()), 0);
  ASSERT_EQ(::lchown(paths_->settings.c_str(), 4321, 4322), 0);

  EXPECT_EQ(Command({"reset-panel"}), 0);

  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadText(victim), "{\"secret\":\"root only\"}");
  // The link itself was replaced by a file of the link's owner.
  ASSERT_EQ(::lstat(paths_->settings.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 4321u);
  Result<JsonValue> parsed = ParseJson(ReadText(paths_->settings));
  ASSERT_TRUE(parsed.has_value() && parsed->IsObject());
  EXPECT_EQ(parsed->AsObject().count("secret"), 0u);
  EXPECT_EQ(parsed->AsObject().size(), 2u);
  EXPECT_THAT(calls_, ElementsAre("systemctl restart sparvel-vigla"));
}

// The service user swaps the settings file and a link to a root-only file
// as fast as it can while root resets the panel again and again: root must
// never read through the link, whenever the swap falls.
TEST_F(CommandsTest, ResetPanelRacingALinkSwapperNeverCopiesTheLinkedFile) {
  const std::string victim = root_ + "/shadow";
  WriteText(victim, "{\"secret\":\"root only\"}");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  WriteText(paths_->settings, "{\"panelHost\":\"0.0.0.0\"}");
  const std::string link = paths_->settings + ".link";
  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    for (;;) {
      (void)::symlink(victim.c_str(), link.c_str());
      (void)::rename(link.c_str(), paths_->settings.c_str());
      const int fd = ::open(link.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        (void)!::write(fd, "{}", 2);
        ::close(fd);
      }
      (void)::rename(link.c_str(), paths_->settings.c_str());
    }
  }
  int leaked = 0, reset = 0;
  for (int i = 0; i < 2000; ++i) {
    out_.str("");
    if (Command({"reset-panel"}) == 0) ++reset;
    // A regular file that holds the linked file's members, never the link.
    Result<std::string> text = ReadFileOfFolderOwner(paths_->settings, 1u << 20);
    if (text && text->find("secret") != std::string::npos) ++leaked;
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(reset, 0);
  EXPECT_EQ(ReadText(victim), "{\"secret\":\"root only\"}");
}

TEST_F(CommandsTest, SetupCodeNeitherWaitsOnAFifoNorReadsThroughALink) {
  const std::string victim = root_ + "/shadow";
  WriteText(victim, "{\"setupCode\":\"999999\"}");
  struct Case {
    const char* what;
    std::function<int()> plant;
  } cases[] = {
      {"a FIFO", [&] { return ::mkfifo(paths_->settings.c_str(), 0600); }},
      {"a link", [&] { return ::symlink(victim.c_str(), paths_->settings.c_str()); }},
      {"a second name", [&] { return ::link(victim.c_str(), paths_->settings.c_str()); }},
  };
  for (const Case& c : cases) {
    WriteText(paths_->settings, "{}");
    ASSERT_EQ(::unlink(paths_->settings.c_str()), 0);
    ASSERT_EQ(c.plant(), 0) << c.what;
    out_.str("");
    EXPECT_EQ(Command({"setup-code"}), 1) << c.what;
    EXPECT_THAT(out_.str(), HasSubstr("Ayar dosyası okunamadı: ")) << c.what;
    EXPECT_EQ(ReadSetupCode(TestMachine()), "") << c.what;
    ASSERT_EQ(::unlink(paths_->settings.c_str()), 0);
  }
}

TEST_F(CommandsTest, ResetPanelOnUnreadableJsonKeepsOnlyItsOwnMembers) {
  for (const char* file : {"{\"panelHost\": ", "", "null", "[1,2]", "\"text\""}) {
    WriteText(paths_->settings, file);
    EXPECT_EQ(Command({"reset-panel"}), 0) << file;
    Result<JsonValue> parsed = ParseJson(ReadText(paths_->settings));
    ASSERT_TRUE(parsed.has_value() && parsed->IsObject()) << file;
    const JsonObject& o = parsed->AsObject();
    EXPECT_EQ(o.size(), 2u) << file;
    EXPECT_EQ(TextMember(o, "panelPasswordHash"), "");
    EXPECT_THAT(TextMember(o, "setupCode"), MatchesRegex("[0-9]{6}"));
  }
}

TEST_F(CommandsTest, ResetPanelWithoutSettingsFileFails) {
  EXPECT_EQ(Command({"reset-panel"}), 1);
  EXPECT_THAT(out_.str(), MatchesRegex("Ayar dosyası bulunamadı: .*settings\\.json: .+\n"));
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(fs::exists(paths_->data_dir));
}

TEST_F(CommandsTest, ResetPanelThatCannotWriteLeavesTheFileWhole) {
  const std::string before = "{\"panelPasswordHash\":\"pbkdf2$x\",\"uid\":\"u1\"}";
  WriteText(paths_->settings, before);
  // Something in the way of the temporary file that cannot be removed.
  ASSERT_TRUE(fs::create_directories(paths_->settings + ".tmp/inner"));

  EXPECT_EQ(Command({"reset-panel"}), 1);
  EXPECT_THAT(out_.str(), MatchesRegex("Yazılamadı: .+\n"));
  EXPECT_EQ(ReadText(paths_->settings), before);
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace vigla
