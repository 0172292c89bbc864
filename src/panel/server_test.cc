// The panel over real HTTP: a libcurl client against the server on loopback,
// with a supervisor that watches a development printer list.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "account/firebase.h"
#include "account/firestore_value.h"
#include "account/testing/account_emulators.h"
#include "base/files.h"
#include "base/log.h"
#include "base/open_files.h"
#include "base/testing/eventually.h"
#include "base/testing/fake_clock.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "core/supervisor.h"
#include "events/event_hub.h"
#include "monitors/testing/recording_monitor.h"
#include "panel/access.h"
#include "panel/connection_limits.h"
#include "panel/http_server.h"
#include "panel/password_queue.h"
#include "panel/setup_code_guard.h"
#include "panel/testing/panel_client.h"

namespace vigla {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the test's printers report. A held gate keeps each status build inside
// its first summary, after that summary was read, until the test lets it go:
// so the test knows what a build has seen and that it is still under way.
class ScriptedPrinters {
 public:
  // The summary is copied before the wait, so a Set made while the gate is held does not change
  // it. The count goes up and is announced before the wait too, or WaitForReads could never return
  // for a held build. Waiting gives up mu_, which lets the test call the other methods meanwhile.
  JsonObject Summary(const std::string& name) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    JsonObject summary{{"name", JsonValue(name)}, {"status", JsonValue(status_)}, {"progress", JsonValue(progress_)}};
    ++reads_;
    changed_.notify_all();
    changed_.wait(mu_, [this]() REQUIRES(mu_) { return !held_; });
    return summary;
  }

  // Wakes nobody, since no wait depends on these values. They show in the next summary that is
  // read.
  void Set(std::string status, double progress = 0) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    status_ = std::move(status);
    progress_ = progress;
  }
  void Hold() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    held_ = true;
  }
  void Release() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until summaries were read n times in all.
  void WaitForReads(int n) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // The count runs from the start of the test and is never reset, so n is a total and not a
    // number of further reads.
    changed_.wait(mu_, [&]() REQUIRES(mu_) { return reads_ >= n; });
  }
  // A build reads one summary for each printer, so with a single printer this is also the number
  // of builds that have begun.
  int Reads() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return reads_;
  }

 private:
  Mutex mu_;
  // Serves both directions: Summary tells WaitForReads about a read, and Release tells held
  // summaries to go on. With two kinds of waiters, notify_all is needed. The _any form is used
  // because the wait takes the Mutex itself.
  std::condition_variable_any changed_;
  std::string status_ GUARDED_BY(mu_) = "idle";
  double progress_ GUARDED_BY(mu_) = 0;
  bool held_ GUARDED_BY(mu_) = false;
  int reads_ GUARDED_BY(mu_) = 0;
};

// A request written on a plain socket: when Send returns, the request is at
// the server, and the reply is read later, whenever the test wants it.
class SentRequest {
 public:
  SentRequest(int port, const std::string& target) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
    // Connection: close makes the server end the connection after its reply, which is what lets
    // Reply read up to the end of the stream.
    asio::write(socket_, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  }

  // The whole reply as the server wrote it before closing; empty when the
  // connection closed without one.
  std::string Reply() {
    std::string reply;
    boost::system::error_code ec;
    // The read goes on until the connection ends, so an error is the normal way out and ec is not
    // looked at. Whatever arrived before it is kept in reply.
    asio::read(socket_, asio::dynamic_buffer(reply), ec);
    return reply;
  }

 private:
  // Declared before socket_, which is built on it. It is never run, because the socket is used
  // with blocking calls only.
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

// A connection from a chosen loopback address, and what the server does
// with it.
class RawConnection {
 public:
  RawConnection(asio::io_context& io, const std::string& from, int port) : socket_(io) {
    socket_.open(asio::ip::tcp::v4());
    socket_.bind({asio::ip::make_address(from), 0});
    socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
  }

  void Send(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
  }
  // Everything the server writes until it closes the connection.
  std::string ReplyUntilClosed() {
    std::string reply;
    boost::system::error_code ec;
    asio::read(socket_, asio::dynamic_buffer(reply), ec);
    return reply;
  }
  // The status line of the reply to a request that closes the connection;
  // empty when the server closed it without one.
  std::string StatusOf(const std::string& request) {
    Send(request);
    return ReplyUntilClosed().substr(0, 12);
  }
  // Closed by the server: a read ends the stream at once.
  bool ClosedByServer() {
    socket_.non_blocking(true);
    char byte;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec != asio::error::would_block;
  }

 private:
  asio::ip::tcp::socket socket_;
};

const std::string kPanelStateRequest = "GET /api/panel HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// The JSON body of a whole HTTP reply, or an empty object.
JsonObject BodyOf(const std::string& reply) {
  const size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return {};
  // The four bytes skipped are the blank line that ends the head. The rest is parsed as it stands,
  // so this suits a body sent with a length and not a chunked one.
  Result<JsonValue> body = ParseJson(std::string_view(reply).substr(head_end + 4));
  return body && body->IsObject() ? body->AsObject() : JsonObject{};
}

// Keeps the order of the reply, so tests can check the sorting as well as the names. A status
// without a printer list gives an empty result.
std::vector<std::string> PrinterNames(const JsonObject& status) {
  std::vector<std::string> names;
  if (const JsonArray* printers = ArrayMember(status, "printers")) {
    for (const JsonValue& p : *printers) names.push_back(TextMember(p.AsObject(), "name"));
  }
  return names;
}

// An empty reply, a broken body and an empty printer list all give "(none)", so a failed
// comparison shows that no printer was reported.
std::string FirstPrinterStatus(const std::string& reply) {
  const JsonObject status = BodyOf(reply);
  const JsonArray* printers = ArrayMember(status, "printers");
  return printers && !printers->empty() ? TextMember(printers->front().AsObject(), "status") : "(none)";
}

class PanelServerTest : public ::testing::Test {
 protected:
  // The log goes to the test's own folder, where a test can read back what the panel wrote to it.
  void SetUp() override { SetupLog(data_.File("vigla.log")); }

  // Runs before the members are destroyed, so the server is taken down in the order of StopServer
  // and not in reverse order of declaration.
  ~PanelServerTest() override { StopServer(); }

  // Ends the server in the agent's order: the supervisor and the loop stop,
  // the threads that may still hand work to the loop end, the supervisor
  // goes, and the loop goes last, closing every connection that still waits
  // for its reply.
  void StopServer() {
    // An empty loop_ means that the server was already ended, so a test may call this itself
    // before the destructor does.
    if (!loop_) return;
    // A build held in Summary would otherwise keep its worker thread waiting, and the status
    // builder could not end. The supervisor is checked next because a test may end before Start
    // made one.
    printers_.Release();
    if (supervisor_) supervisor_->Stop();
    loop_->Stop();
    status_builder_.reset();
    password_checks_.reset();
    supervisor_.reset();
    loop_.reset();
  }

  // Starts the panel with the given panel host in the settings (it always
  // listens on 127.0.0.1 here) and the account client's configuration.
  void Start(const std::string& panel_host, FirebaseConfig config = {}) {
    settings_.Update([&](SettingsValues& v) {
      v.panel_host = panel_host;
      CompleteSettings(v);
      v.setup_code = "042042";
      if (!PanelRequiresPassword(panel_host)) v.setup_code.clear();
    });
    fb_ = std::make_unique<Firebase>(config, vault_, clock_);
    supervisor_ = std::make_unique<Supervisor>(
        settings_, *fb_, hub_,
        [this](const PrinterInfo& printer) {
          return std::make_shared<RecordingMonitor>(
              printer, [this](const PrinterInfo& shown) { return printers_.Summary(shown.name); });
        },
        loop_->Executor(), clock_);
    Result<asio::ip::tcp::acceptor> acceptor = ListenPanel(loop_->Executor(), "127.0.0.1", 0);
    ASSERT_TRUE(acceptor) << acceptor.error().message();
    port_ = acceptor->local_endpoint().port();
    client_ = std::make_unique<PanelClient>("http://127.0.0.1:" + std::to_string(port_));
    asio::co_spawn(
        loop_->Executor(),
        Serve(
            std::move(*acceptor), *supervisor_, *password_checks_, status_builder_->Executor(), clock_,
            [this] { quit_ = true; },
            SetupCodeHelp{"sudo /opt/sparvel-vigla/sparvel-vigla setup-code", "sudo sparvel-vigla setup-code"}),
        asio::detached);
  }

  // Starts a local-only panel whose supervisor watches development printers
  // of these names, each reporting what printers_ says.
  void StartWithPrinters(const std::vector<std::string>& names) {
    JsonArray documents;
    for (size_t i = 0; i < names.size(); ++i) {
      documents.push_back(JsonObject{{"id", JsonValue("p" + std::to_string(i))},
                                     {"customName", JsonValue(names[i])},
                                     {"isInFarm", JsonValue(true)},
                                     {"isMonitored", JsonValue(true)},
                                     {"networkType", JsonValue("Creality (K1, K1 Max, Ender-3 V3)")},
                                     {"ipAddress", JsonValue("127.77.9." + std::to_string(i + 1))}});
    }
    // The list is written before anything starts, and the variable that points to it stays set
    // while both starts below run.
    ASSERT_TRUE(WriteFileAtomic(data_.File("printers.json"), ToJson(JsonValue(documents)).value()).ok());
    ScopedEnv dev("VIGLA_DEV_PRINTERS_JSON", data_.File("printers.json"));
    Start("127.0.0.1");
    supervisor_->Start();
  }

  // A request that the loop answers by itself. Sent after requests on plain
  // sockets, its reply means that the loop has taken those in: they wait
  // for a status build by then.
  void RoundTrip() { ASSERT_EQ(Call("GET", "/api/panel").status, 200); }

  // Adds no marker header of its own, so a POST that should get past the marker check goes through
  // Post.
  PanelReply Call(const std::string& method, const std::string& path, std::vector<std::string> headers = {}) {
    return client_->Call(method, path, std::move(headers));
  }
  // Sends the marker unless the caller gives headers of its own. An explicit empty list therefore
  // makes a POST without the marker.
  PanelReply Post(const std::string& path, const JsonObject& body,
                  std::vector<std::string> headers = {MarkerHeader()}) {
    return client_->Post(path, body, std::move(headers));
  }
  // Without this call the session of a reply is not used: a test signs in and then chooses whether
  // later requests of client_ carry the cookie.
  void KeepCookie(const PanelReply& reply) { client_->KeepCookie(reply); }

  TempDir data_;
  FakeClock clock_;
  Settings settings_{SettingsValues{}, data_.File("settings.json")};
  Vault vault_{data_.File("vault.json"), MachineIdentity{{}, [] { return std::string("test-host"); }}};
  EventHub hub_{Store::Open(data_.File("vigla.db"), clock_.WallNow()).value(), clock_,
                [](const Event&, std::stop_token) {}};
  ScriptedPrinters printers_;
  // StopServer ends these in its own order.
  std::unique_ptr<EventLoop> loop_ = std::make_unique<EventLoop>(1);
  std::unique_ptr<WorkerPool> password_checks_ = std::make_unique<WorkerPool>(1, 4);
  std::unique_ptr<Firebase> fb_;
  std::unique_ptr<Supervisor> supervisor_;
  std::unique_ptr<WorkerPool> status_builder_ = std::make_unique<WorkerPool>(1);
  int port_ = 0;
  std::unique_ptr<PanelClient> client_;
  std::atomic<bool> quit_ = false;
};

TEST_F(PanelServerTest, LocalOnlyPanelChecksTheHostAndNeedsNoPassword) {
  Start("127.0.0.1");
  struct Case {
    const char* host;
    long status;
  } cases[] = {{"LocalHost:8765", 200},   {"127.0.0.1", 200},        {"localhost", 200},
               {"192.168.1.5:8765", 403}, {"printer-farm.lan", 403}, {"[::1]:8765", 403}};
  for (const Case& c : cases) {
    PanelReply r = Call("GET", "/api/panel", {std::string("Host: ") + c.host});
    EXPECT_EQ(r.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "Forbidden\n");
      // A request refused for its host does not get the headers that the page carries.
      EXPECT_EQ(r.headers.count("x-frame-options"), 0u);
    }
  }
  JsonObject state = Call("GET", "/api/panel").Json();
  EXPECT_FALSE(BoolMember(state, "requiresPassword"));
  EXPECT_TRUE(BoolMember(state, "authed"));
  EXPECT_EQ(TextMember(state, "version"), "0.4.0");
  EXPECT_EQ(Call("GET", "/api/status").status, 200);
  // This is the code that Start gives to a network panel, but a local-only panel has no password
  // to set up and refuses the setup itself.
  EXPECT_EQ(Post("/api/panel/setup", {{"code", JsonValue("042042")}}).Json(),
            (JsonObject{{"error", JsonValue("not_allowed")}}));
  // Paths are matched exactly: a trailing slash makes /api/status an unknown route.
  PanelReply unknown = Call("GET", "/api/status/");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
}

TEST_F(PanelServerTest, NetworkPanelTakesAddressesAndTheMachinesNamesAsHostAndRefusesOthers) {
  Start("0.0.0.0");
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const std::string machine = name;
  auto status_for = [&](const std::string& host) { return Call("GET", "/api/panel", {"Host: " + host}).status; };
  for (const std::string& host : {std::string("192.168.1.5:8765"), std::string("[::1]:8765"), std::string("localhost"),
                                  machine, machine + ".local:8765"}) {
    EXPECT_EQ(status_for(host), 200) << host;
  }
  for (const char* host : {"evil.example", "printers.example:8765"}) {
    EXPECT_EQ(status_for(host), 403) << host;
  }
  PanelReply refused = Post("/api/panel/login", {{"password", JsonValue("x")}}, {MarkerHeader(), "Host: evil.example"});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Forbidden\n");
  settings_.Update([](SettingsValues& v) { v.panel_hosts = {"printers.example"}; });
  EXPECT_EQ(status_for("Printers.Example:8765"), 200);
}

TEST_F(PanelServerTest, EveryPostNeedsTheMarkerAndRepliesCarryTheSecurityHeaders) {
  Start("0.0.0.0");
  // The 403 shows that the marker is checked before the password, since a wrong password would
  // give 401.
  PanelReply bare = Post("/api/panel/login", {{"password", JsonValue("x")}}, {});
  EXPECT_EQ(bare.status, 403);
  EXPECT_EQ(bare.body, "Forbidden\n");
  // The header alone is not enough, its value has to match as well.
  PanelReply wrong = Post("/api/panel/login", {{"password", JsonValue("x")}}, {"X-Vigla: 2"});
  EXPECT_EQ(wrong.status, 403);

  PanelReply page = Call("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Sparvel Vigla</title>"), std::string::npos);
  EXPECT_EQ(page.headers["cache-control"], "no-store");
  EXPECT_EQ(page.headers["x-frame-options"], "DENY");
  EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(page.headers["referrer-policy"], "no-referrer");
  EXPECT_EQ(page.headers["content-security-policy"],
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'");
}

TEST_F(PanelServerTest, NetworkPanelKeepsItsRoutesBehindASession) {
  Start("0.0.0.0");
  JsonObject state = Call("GET", "/api/panel").Json();
  EXPECT_TRUE(BoolMember(state, "requiresPassword"));
  EXPECT_FALSE(BoolMember(state, "authed"));
  EXPECT_FALSE(BoolMember(state, "passwordSet"));
  // The session is checked before the route is looked up. Without one, an unknown path gets the
  // same 401 as a real one and not the 404 that a local-only panel gives.
  for (const char* path : {"/api/status", "/api/status/", "/nothing"}) {
    PanelReply r = Call("GET", path);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.Json(), (JsonObject{{"error", JsonValue("panel_login_required")}})) << path;
  }
  client_->SetCookie("forged-session");
  EXPECT_EQ(Call("GET", "/api/status").status, 401);
}

TEST_F(PanelServerTest, SetupWithTheCodeCreatesThePasswordOnce) {
  Start("0.0.0.0");
  PanelReply bad_code =
      Post("/api/panel/setup", {{"code", JsonValue("111111")}, {"password", JsonValue("longenough")}});
  EXPECT_EQ(bad_code.status, 401);
  EXPECT_EQ(TextMember(bad_code.Json(), "error"), "Kurulum kodu hatalı.");
  // The password here is too short as well, yet the reply names the code: the code is checked
  // first, so the password rule shows only to someone who has the right code.
  EXPECT_EQ(TextMember(Post("/api/panel/setup", {{"code", JsonValue(" 042042")}, {"password", JsonValue("x")}}).Json(),
                       "error"),
            "Kurulum kodu hatalı.");  // the code is compared as sent

  // Seven letters of two bytes each: 14 bytes, but still too short, because the minimum of 8
  // counts characters. The accepted password below is the same with one letter more.
  PanelReply short_pw = Post("/api/panel/setup", {{"code", JsonValue("042042")}, {"password", JsonValue("şğüöçıİ")}});
  EXPECT_EQ(short_pw.status, 400);
  EXPECT_EQ(TextMember(short_pw.Json(), "error"), "Panel şifresi en az 8 karakter olmalı.");

  PanelReply ok = Post("/api/panel/setup", {{"code", JsonValue("042042")}, {"password", JsonValue("şğüöçıİŞ")}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Json(), (JsonObject{{"ok", JsonValue(true)}}));
  // Max-Age is in seconds: 43200 is 12 hours, the same span after which the server ends the
  // session at the end of this test.
  EXPECT_TRUE(RE2::FullMatch(ok.headers["set-cookie"],
                             "vigla_session=[A-Za-z0-9_-]{43}; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict"))
      << ok.headers["set-cookie"];
  KeepCookie(ok);
  // The query is not part of the route, so the path still matches.
  EXPECT_EQ(Call("GET", "/api/status?x=1").status, 200);
  EXPECT_TRUE(BoolMember(Call("GET", "/api/panel").Json(), "passwordSet"));

  // Reads the file and not the settings in memory, to show that the new password and the used-up
  // code would outlast a restart.
  SettingsValues saved = DecodeSettings(ReadFile(data_.File("settings.json")).value_or(""));
  EXPECT_FALSE(saved.panel_password_hash.empty());
  EXPECT_EQ(saved.setup_code, "");
  EXPECT_EQ(
      TextMember(Post("/api/panel/setup", {{"code", JsonValue("042042")}, {"password", JsonValue("another1")}}).Json(),
                 "error"),
      "not_allowed");

  // A session lasts 12 hours.
  clock_.Advance(12h);
  EXPECT_EQ(Call("GET", "/api/status").status, 401);
}

// A settings file that cannot be written (here a folder stands where it
// goes) is not a success: the setup is undone, so that the code still works
// once the file can be written, and a sign-out says so too.
TEST_F(PanelServerTest, SettingsThatCannotBeSavedAreAnErrorNotASuccess) {
  Start("0.0.0.0");
  // The assertion holds only if nothing was there before, so it also shows that the start wrote no
  // settings file. A folder in the way stops the write whatever rights the test runs with, which
  // file permissions would not do for root.
  ASSERT_TRUE(fs::create_directory(data_.File("settings.json")));
  PanelReply unsaved = Post("/api/panel/setup", {{"code", JsonValue("042042")}, {"password", JsonValue("longenough")}});
  EXPECT_EQ(unsaved.status, 500);
  EXPECT_EQ(TextMember(unsaved.Json(), "error"), "Ayarlar kaydedilemedi.");
  // No session may be handed out for a password that was not kept, and the panel has to report
  // itself as not set up again.
  EXPECT_EQ(unsaved.headers.count("set-cookie"), 0u);
  EXPECT_FALSE(BoolMember(Call("GET", "/api/panel").Json(), "passwordSet"));

  fs::remove(data_.File("settings.json"));
  PanelReply saved = Post("/api/panel/setup", {{"code", JsonValue("042042")}, {"password", JsonValue("longenough")}});
  ASSERT_EQ(saved.status, 200);
  EXPECT_FALSE(DecodeSettings(ReadFile(data_.File("settings.json")).value_or("")).panel_password_hash.empty());
  KeepCookie(saved);

  // The setup above has written a real file, which has to go before a folder can take its name.
  fs::remove(data_.File("settings.json"));
  ASSERT_TRUE(fs::create_directory(data_.File("settings.json")));
  PanelReply signed_out = Post("/api/logout", {});
  EXPECT_EQ(signed_out.status, 500);
  EXPECT_EQ(TextMember(signed_out.Json(), "error"), "Ayarlar kaydedilemedi.");
}

TEST_F(PanelServerTest, FailedAttemptsLockTheClientOutForFiveMinutes) {
  Start("0.0.0.0");
  // Eight failures are still answered with 401. The ninth attempt gets 429 although its code is
  // right, because the limit is checked before the code.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(Post("/api/panel/setup", {{"code", JsonValue("000000")}, {"password", JsonValue("longenough")}}).status,
              401);
  }
  PanelReply limited = Post("/api/panel/setup", {{"code", JsonValue("042042")}, {"password", JsonValue("longenough")}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(TextMember(limited.Json(), "error"), "Çok fazla deneme. 5 dakika bekleyin.");
  // Setup and login share one count for a client, so failures on one also lock the other.
  EXPECT_EQ(Post("/api/panel/login", {{"password", JsonValue("longenough")}}).status, 429);
  // Exactly five minutes is enough. The setup code still works afterwards, since eight wrong codes
  // are too few to have it replaced.
  clock_.Advance(5min);
  EXPECT_EQ(Post("/api/panel/setup", {{"code", JsonValue("042042")}, {"password", JsonValue("longenough")}}).status,
            200);
}

TEST_F(PanelServerTest, SetupCodesHaveOneBudgetForAllAddressesButTheMachineItself) {
  Start("0.0.0.0");
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  auto setup_from = [&](const std::string& address, const std::string& code) {
    return PanelClient(base, address)
        .Post("/api/panel/setup", {{"code", JsonValue(code)}, {"password", JsonValue("longenough")}});
  };
  // Each address and network stays below its own limit; together they use
  // up the budget of wrong codes.
  for (size_t i = 0; i < SetupCodeGuard::kBudget; ++i) {
    const std::string address = fmt::format("127.0.{}.{}", 3 + i % 2, 1 + i / 2);
    PanelReply reply = setup_from(address, "000000");
    EXPECT_EQ(reply.status, 401) << address;
    EXPECT_EQ(TextMember(reply.Json(), "error"), "Kurulum kodu hatalı.") << address;
  }
  // Then no code is judged, not even the right one, from any other address.
  PanelReply held = setup_from("127.0.5.1", "042042");
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(TextMember(held.Json(), "error"), "Çok fazla hatalı kurulum kodu. 10 dakika bekleyin.");
  EXPECT_EQ(settings_.Get().setup_code, "042042");  // the installer's code stays

  // The log and the setup view tell where the wrong codes came from.
  const std::string log = ReadFile(data_.File("vigla.log")).value_or("");
  EXPECT_NE(log.find("Hatalı kurulum kodu: 127.0.4.0/24 ağından (bu ağdan 10, toplam 20)\n"), std::string::npos);
  const JsonObject state = Call("GET", "/api/panel").Json();
  const JsonArray* wrong = ArrayMember(state, "wrongSetupCodes");
  ASSERT_NE(wrong, nullptr);
  EXPECT_EQ(ToJson(JsonValue(*wrong)).value_or(""),
            R"([{"count":10,"network":"127.0.3.0/24"},{"count":10,"network":"127.0.4.0/24"}])");
  // Without a session, no path of the machine.
  EXPECT_EQ(TextMember(state, "setupCodeCommand"), "sudo sparvel-vigla setup-code");

  // The window passes for everyone; the machine itself never waits for it.
  clock_.Advance(SetupCodeGuard::kWindow);
  EXPECT_EQ(setup_from("127.0.5.1", "000000").status, 401);
  PanelReply owner = setup_from("127.0.0.1", "042042");
  ASSERT_EQ(owner.status, 200);
  KeepCookie(owner);
  const JsonObject after = Call("GET", "/api/panel").Json();
  EXPECT_EQ(after.count("setupCodeCommand"), 0u);  // a password is set
  EXPECT_EQ(after.count("wrongSetupCodes"), 0u);
}

TEST_F(PanelServerTest, TheMachineItselfFinishesTheSetupWhileTheBudgetIsUsedUp) {
  Start("0.0.0.0");
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  for (size_t i = 0; i < SetupCodeGuard::kBudget; ++i) {
    PanelClient(base, "127.0.3." + std::to_string(i + 1))
        .Post("/api/panel/setup", {{"code", JsonValue("000000")}, {"password", JsonValue("longenough")}});
  }
  // Its wrong codes are judged and counted per address only.
  EXPECT_EQ(Post("/api/panel/setup", {{"code", JsonValue("111111")}, {"password", JsonValue("longenough")}}).status,
            401);
  EXPECT_EQ(Post("/api/panel/setup", {{"code", JsonValue("042042")}, {"password", JsonValue("longenough")}}).status,
            200);
}

TEST_F(PanelServerTest, PanelLoginChecksThePassword) {
  Start("0.0.0.0");
  // While no password is set, an empty one must not pass as equal to it.
  PanelReply before = Post("/api/panel/login", {{"password", JsonValue("")}});
  EXPECT_EQ(before.status, 401);  // no password set yet: every attempt fails
  EXPECT_EQ(TextMember(before.Json(), "error"), "Panel şifresi hatalı.");
  ASSERT_EQ(Post("/api/panel/setup", {{"code", JsonValue("042042")}, {"password", JsonValue("doğru şifre")}}).status,
            200);
  EXPECT_EQ(Post("/api/panel/login", {{"password", JsonValue("yanlış şifre")}}).status, 401);
  PanelReply ok = Post("/api/panel/login", {{"password", JsonValue("doğru şifre")}});
  EXPECT_EQ(ok.status, 200);
  KeepCookie(ok);
  EXPECT_EQ(Call("GET", "/api/status").status, 200);
}

// The password checks' thread is held busy, so that the attempts pile up
// in the queue in a known order.
TEST_F(PanelServerTest, TheOwnersFirstTryGoesAheadOfACrowdOfGuessesAndTurnedAwayGuessesCount) {
  Start("0.0.0.0");
  ASSERT_EQ(Post("/api/panel/setup", {{"code", JsonValue("042042")}, {"password", JsonValue("doğru şifre")}}).status,
            200);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  password_checks_->Post([open] { open.wait(); });

  asio::io_context io;
  const std::string guess = "{\"password\":\"yanlış\"}";
  auto login = [&](const std::string& body) {
    return "POST /api/panel/login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + MarkerHeader() +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // One guess runs and kWaiting wait; whenever one more comes, the one that
  // would go last is turned away at once. The second of the address that
  // sends two goes behind all others.
  constexpr size_t kBeyond = 3;
  std::vector<std::unique_ptr<RawConnection>> guesses;
  for (size_t i = 0; i < 1 + PasswordQueue::kWaiting + kBeyond; ++i) {
    const std::string from = i == 1 ? "127.0.20.1" : "127.0.20." + std::to_string(i + 1);
    guesses.push_back(std::make_unique<RawConnection>(io, from, port_));
    guesses.back()->Send(login(guess));
    RoundTrip();
  }
  std::string owner_status;
  std::thread owner(
      [&] { owner_status = RawConnection(io, "127.0.21.1", port_).StatusOf(login("{\"password\":\"doğru şifre\"}")); });
  RoundTrip();
  gate.set_value();
  owner.join();
  EXPECT_EQ(owner_status, "HTTP/1.1 200");
  std::vector<std::string> statuses;
  for (auto& g : guesses) statuses.push_back(g->ReplyUntilClosed().substr(0, 12));
  // Turned away: the address's second guess, the two that came last, and
  // the one whose place the owner's try took.
  const std::set<size_t> turned_away = {1, guesses.size() - 3, guesses.size() - 2, guesses.size() - 1};
  for (size_t i = 0; i < guesses.size(); ++i) {
    EXPECT_EQ(statuses[i], turned_away.count(i) ? "HTTP/1.1 503" : "HTTP/1.1 401") << i;
  }
  // Turned away or judged wrong, each guess counted for its network, which
  // soon has all its failures.
  for (size_t i = guesses.size(); i < PanelAccess::kMaxNetworkFailures; ++i) {
    RawConnection(io, "127.0.20." + std::to_string(100 + i), port_).StatusOf(login(guess));
  }
  EXPECT_EQ(RawConnection(io, "127.0.20.250", port_).StatusOf(login(guess)), "HTTP/1.1 429");
}

TEST_F(PanelServerTest, AccountSignInReportsWhatWentWrong) {
  Result<AuthEmulator*> auth = AuthEmulator::Shared();
  ASSERT_TRUE(auth) << auth.error().message();
  // The emulator is shared between tests, so the account gets an address of its own.
  const std::string email = AuthEmulator::NewEmail();
  ASSERT_TRUE((*auth)->CreateUser(email, "pass word 1"));
  Start("127.0.0.1", EmulatorConfig(**auth, nullptr));

  // An email of spaces only counts as missing, so the reply asks for both fields instead of trying
  // to sign in.
  EXPECT_EQ(TextMember(Post("/api/login", {{"email", JsonValue("  ")}, {"password", JsonValue("x")}}).Json(), "error"),
            "E-posta ve şifre gerekli.");
  PanelReply refused = Post("/api/login", {{"email", JsonValue(email)}, {"password", JsonValue("pass word 2")}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(TextMember(refused.Json(), "error").empty());
  PanelReply ok =
      Post("/api/login", {{"email", JsonValue(" \u00a0" + email + "\u2003 ")}, {"password", JsonValue("pass word 1")}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(settings_.Get().email, email);
  EXPECT_EQ(Post("/api/logout", {}).status, 200);
  EXPECT_FALSE(BoolMember(Call("GET", "/api/status").Json(), "signedIn"));
}

TEST_F(PanelServerTest, SignInWithoutNetworkSaysSoAndCountsNoFailure) {
  // However often the user tries while the network is down, the panel's
  // sign-ins stay open; only refused credentials count.
  Start("127.0.0.1", WithEmulatorHosts(FirebaseConfig{"key", "demo-none", "", "", ""}, ClosedLoopbackHost().c_str(),
                                       ClosedLoopbackHost().c_str()));
  // Twelve tries are more than the eight failures that lock a client out, so a network error
  // counted as a failure would show up in this loop or in the login after it.
  for (int i = 0; i < 12; ++i) {
    PanelReply r = Post("/api/login", {{"email", JsonValue("a@b.cc")}, {"password", JsonValue("secret")}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(TextMember(r.Json(), "error"), "İnternet bağlantısı yok.");
  }
  // A 429 here would mean that the tries above were counted. The 401 shows that this is an
  // ordinary first failure.
  EXPECT_EQ(Post("/api/panel/login", {{"password", JsonValue("yanlış")}}).status, 401);
}

TEST_F(PanelServerTest, OnlyRefusedCredentialsCountTowardTheLimitOfSignIns) {
  Result<AuthEmulator*> auth = AuthEmulator::Shared();
  ASSERT_TRUE(auth) << auth.error().message();
  Result<std::unique_ptr<AuthForwarder>> forwarder = AuthForwarder::Start(**auth);
  ASSERT_TRUE(forwarder) << forwarder.error().message();
  const std::string email = AuthEmulator::NewEmail();
  ASSERT_TRUE((*auth)->CreateUser(email, "pass word 1"));
  Start("127.0.0.1", WithEmulatorHosts(EmulatorConfig(**auth, nullptr), (*forwarder)->Host().c_str(), nullptr));
  const JsonObject right{{"email", JsonValue(email)}, {"password", JsonValue("pass word 1")}};
  const JsonObject wrong{{"email", JsonValue(email)}, {"password", JsonValue("pass word 2")}};

  // A storm of 503s and a proxy's error pages, then the service's own rate
  // limit: twice the limit of attempts, none of them counted.
  const int limit = static_cast<int>(PanelAccess::kMaxFailures);
  const int storm = 2 * limit;
  ASSERT_TRUE((*forwarder)->AddFault({{"pathContains", "signInWithPassword"}, {"status", 503}, {"times", storm}}).ok());
  ASSERT_TRUE((*forwarder)
                  ->AddFault({{"pathContains", "signInWithPassword"},
                              {"status", 502},
                              {"body", "<html><body>Bad gateway</body></html>"},
                              {"times", storm}})
                  .ok());
  ASSERT_TRUE(
      (*forwarder)
          ->AddFault({{"pathContains", "signInWithPassword"},
                      {"status", 400},
                      {"body", R"({"error":{"code":400,"message":"TOO_MANY_ATTEMPTS_TRY_LATER : Access disabled."}})"},
                      {"contentType", "application/json"},
                      {"times", storm}})
          .ok());
  for (int i = 0; i < 2 * storm; ++i) {
    PanelReply r = Post("/api/login", right);
    EXPECT_EQ(r.status, 503) << i;
    EXPECT_EQ(TextMember(r.Json(), "error"), "Hesap hizmetine şu an ulaşılamıyor. Biraz sonra tekrar deneyin.") << i;
  }
  for (int i = 0; i < storm; ++i) {
    PanelReply r = Post("/api/login", right);
    EXPECT_EQ(r.status, 401) << i;
    EXPECT_EQ(TextMember(r.Json(), "error"), "Çok fazla deneme. Biraz sonra tekrar deneyin.") << i;
  }
  EXPECT_EQ(Post("/api/panel/login", {{"password", JsonValue("yanlış")}}).status, 401);
  PanelReply ok = Post("/api/login", right);
  EXPECT_EQ(ok.status, 200) << ok.body;
  ASSERT_EQ(Post("/api/logout", {}).status, 200);

  // A wrong password still counts: one of the limit went to the panel login.
  for (int i = 0; i < limit - 1; ++i) EXPECT_EQ(Post("/api/login", wrong).status, 401) << i;
  EXPECT_EQ(Post("/api/login", right).status, 429);
}

TEST_F(PanelServerTest, ShowAndQuitAreForTheLocalMachineOnly) {
  Start("0.0.0.0");
  ASSERT_EQ(Post("/api/panel/setup", {{"code", JsonValue("042042")}, {"password", JsonValue("longenough")}}).status,
            200);
  // With a session the requests get past the login check, so the 404 means that the routes do not
  // exist on a network panel. It is the panel's host that decides, as this client itself is on
  // loopback.
  KeepCookie(Post("/api/panel/login", {{"password", JsonValue("longenough")}}));
  EXPECT_EQ(Post("/api/show", {}).status, 404);
  EXPECT_EQ(Post("/api/quit", {}).status, 404);
  EXPECT_FALSE(quit_);
}

TEST_F(PanelServerTest, QuitRepliesFirstAndEndsTheAgentAMomentLater) {
  Start("localhost");
  EXPECT_EQ(Post("/api/quit", {}).status, 200);
  // The alarm has to be set before the clock moves: if Advance came first, the alarm would be
  // counted from the later time and never fall due in this test.
  ASSERT_TRUE(Eventually([&] { return clock_.PendingAlarms() > 0; }));
  EXPECT_FALSE(quit_);
  clock_.Advance(200ms);
  // The alarm is due at once, but the callback runs on the loop's thread, so the flag may follow a
  // little later.
  EXPECT_TRUE(Eventually([&] { return quit_.load(); }));
}

TEST_F(PanelServerTest, OversizedHeadersAreRefusedBeforeTheRoutes) {
  Start("127.0.0.1");
  PanelReply r = Call("GET", "/api/panel", {"X-Padding: " + std::string(40000, 'a')});
  EXPECT_EQ(r.status, 431);
}

TEST_F(PanelServerTest, TransferCodingsOtherThanChunkedAreRefusedAndTheConnectionCloses) {
  Start("127.0.0.1");
  // Everything the server writes on one connection until it closes it.
  auto exchange = [&](const std::string& request) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)});
    asio::write(socket, asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    return reply;
  };
  // Ends after the marker's line, without the blank line, so that each case can add its own
  // headers before closing the head.
  const std::string head = "POST /api/panel/login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + MarkerHeader() + "\r\n";
  // The body, if taken as no body, would be read as a second request.
  const std::string smuggled = "GET /api/panel HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // The cases are an unknown coding, chunked not in last place, identity alone, and chunked given
  // twice in separate fields.
  for (const char* codings :
       {"Transfer-Encoding: xchunked\r\n", "Transfer-Encoding: chunked, identity\r\n",
        "Transfer-Encoding: identity\r\n", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"}) {
    const std::string reply = exchange(head + codings + "\r\n" + smuggled);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 501") << codings;
    // The search starts at 1 to skip the first status line. A second one would mean that the bytes
    // after the refused head were answered as a request.
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << codings << reply;
  }
  // A chunked body is read as the body, and the route answers it.
  const std::string body = "{\"password\":\"x\"}";
  const std::string reply = exchange(head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                                     fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body));
  EXPECT_EQ(reply.substr(0, 9), "HTTP/1.1 ") << reply;
  // Which status the route gives does not matter here, only that the coding was accepted and the
  // request was not found malformed.
  EXPECT_NE(reply.substr(9, 3), "501") << reply;
  EXPECT_NE(reply.substr(9, 3), "400") << reply;
}

TEST_F(PanelServerTest, QuietConnectionsCloseAtTheirLimitsOnTheAgentsClock) {
  Start("127.0.0.1");
  // Announces 100 bytes and sends one, so the server has the whole head and keeps waiting for the
  // rest of the body.
  const std::string stalled_body =
      "POST /api/panel/login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + MarkerHeader() + "\r\nContent-Length: 100\r\n\r\n{";
  struct Case {
    const char* what;
    std::string sent;
    std::chrono::seconds limit;
  };
  // The first case sends nothing at all after connecting, so the limit for the header applies. The
  // second gets past its header and meets the longer limit for the body.
  for (const Case& c : {Case{"the first request's header", "", 10s}, Case{"a request's body", stalled_body, 30s}}) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)});
    asio::write(socket, asio::buffer(c.sent));
    // Closed by the server: the next read ends the stream at once.
    auto closed = [&socket] {
      socket.non_blocking(true);
      char byte;
      boost::system::error_code ec;
      socket.read_some(asio::buffer(&byte, 1), ec);
      return ec != asio::error::would_block;
    };
    // The limit's alarm is the only one: the connection waits for its part.
    ASSERT_TRUE(Eventually([&] { return clock_.NextAlarm() == clock_.Now() + c.limit; })) << c.what;
    clock_.Advance(c.limit - 1s);
    EXPECT_FALSE(closed()) << c.what;
    clock_.Advance(1s);
    EXPECT_TRUE(Eventually(closed)) << c.what;
  }
}

TEST_F(PanelServerTest, AFullPanelMakesRoomForANewcomerFromTheAddressThatHoldsTheMost) {
  ASSERT_TRUE(RaiseOpenFileLimit().ok());  // both ends of every connection live in this process
  Start("127.0.0.1");
  asio::io_context io;
  auto connect_from = [&](const std::string& from) { return std::make_unique<RawConnection>(io, from, port_); };
  auto address = [](int n) { return "127.0.6." + std::to_string(n); };

  std::vector<std::unique_ptr<RawConnection>> idle;
  for (size_t i = 0; i < ConnectionLimits::kPerAddress; ++i) idle.push_back(connect_from(address(1)));
  EXPECT_EQ(connect_from(address(1))->StatusOf(kPanelStateRequest), "");  // the address's own cap

  // Filled up to the total by idle connections, the first address's a little
  // short of its cap and so holding the fewest.
  constexpr size_t kAddresses = ConnectionLimits::kTotal / ConnectionLimits::kPerAddress;
  idle.erase(idle.begin(), idle.begin() + 2);
  for (size_t a = 2; a <= kAddresses; ++a) {
    for (size_t i = 0; i < ConnectionLimits::kPerAddress; ++i) idle.push_back(connect_from(address(a)));
  }
  for (size_t i = 0; i < 2; ++i) idle.push_back(connect_from(address(kAddresses + 1)));
  // Every newcomer is served; the places come from the oldest idle
  // connections of the addresses that hold the most, never the first one's.
  EXPECT_EQ(connect_from(address(kAddresses + 2))->StatusOf(kPanelStateRequest), "HTTP/1.1 200");
  EXPECT_EQ(connect_from("127.0.0.1")->StatusOf(kPanelStateRequest), "HTTP/1.1 200");
  const size_t second_address_first = ConnectionLimits::kPerAddress - 2;
  EXPECT_TRUE(Eventually([&] { return idle[second_address_first]->ClosedByServer(); }));
  for (size_t i = 0; i < second_address_first; ++i) EXPECT_FALSE(idle[i]->ClosedByServer()) << i;
  EXPECT_FALSE(idle.back()->ClosedByServer());
}

TEST_F(PanelServerTest, HeadersBeyondTheirCapsAreRefusedBeforeTheyAreParsed) {
  Start("127.0.0.1");
  asio::io_context io;
  auto with_fields = [](size_t n, size_t value_bytes) {
    std::string request = "GET /api/panel HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (size_t i = 2; i < n; ++i) request += "X-" + std::to_string(i) + ": " + std::string(value_bytes, 'a') + "\r\n";
    return request + "\r\n";
  };
  struct Case {
    std::string request;
    const char* status;
  } cases[] = {
      {with_fields(64, 0), "HTTP/1.1 200"},   {with_fields(65, 0), "HTTP/1.1 431"},
      {with_fields(4100, 0), "HTTP/1.1 431"}, {with_fields(40, 300), "HTTP/1.1 200"},
      {with_fields(60, 300), "HTTP/1.1 431"},  // past the bytes' cap
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RawConnection(io, "127.0.0.1", port_).StatusOf(c.request), c.status) << c.request.size();
  }
}

TEST_F(PanelServerTest, BodiesAreLimitedPerRouteAndByTheBudgetOfAllConnections) {
  ASSERT_TRUE(RaiseOpenFileLimit().ok());
  Start("0.0.0.0");
  asio::io_context io;
  auto post = [&](const std::string& path, size_t length) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + MarkerHeader() +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  struct Case {
    std::string request;
    const char* status;
  } cases[] = {
      {post("/api/panel/login", kMaxJsonBody + 1), "HTTP/1.1 413"},
      {post("/api/reload", 65), "HTTP/1.1 413"},
      {post("/api/reload", 2) + "{}", "HTTP/1.1 401"},  // the page's empty object, then the access rule
      {"GET /api/panel HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", "HTTP/1.1 413"},
  };
  for (const Case& c : cases) EXPECT_EQ(RawConnection(io, "127.0.0.1", port_).StatusOf(c.request), c.status);

  // Bodies announced in full and sent slowly hold the budget for bodies;
  // a newcomer's body takes the place of the oldest of them.
  const size_t holders = ConnectionLimits::kBodyBudgetBytes / (2 * kMaxJsonBody);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (size_t i = 0; i < holders; ++i) {
    slow.push_back(std::make_unique<RawConnection>(io, "127.0.10." + std::to_string(i / 32 + 1), port_));
    slow.back()->Send(post("/api/panel/login", kMaxJsonBody) + "{");
  }
  EXPECT_TRUE(Eventually([&] {
    EXPECT_EQ(RawConnection(io, "127.0.11.1", port_).StatusOf(post("/api/panel/login", 2) + "{}"), "HTTP/1.1 401");
    return slow[0]->ClosedByServer();
  }));
  EXPECT_FALSE(slow.back()->ClosedByServer());
}

// Requests with a session are never the ones that make room: when they hold
// the whole budget, a body is refused before it is read.
TEST_F(PanelServerTest, ABudgetHeldBySessionsRefusesNewBodies) {
  Start("127.0.0.1");  // every request counts as having a session
  asio::io_context io;
  auto post = [&](const std::string& path, size_t length) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + MarkerHeader() +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (size_t i = 0; i < ConnectionLimits::kBodyBudgetBytes / (2 * kMaxJsonBody); ++i) {
    slow.push_back(std::make_unique<RawConnection>(io, "127.0.12." + std::to_string(i / 32 + 1), port_));
    slow.back()->Send(post("/api/panel/login", kMaxJsonBody) + "{");
  }
  EXPECT_TRUE(Eventually([&] {
    return RawConnection(io, "127.0.13.1", port_).StatusOf(post("/api/reload", 2) + "{}") == "HTTP/1.1 503";
  }));
  // Requests without a body still pass, and a body that goes makes room.
  EXPECT_EQ(RawConnection(io, "127.0.13.1", port_).StatusOf(kPanelStateRequest), "HTTP/1.1 200");
  slow.pop_back();
  EXPECT_TRUE(Eventually([&] {
    return RawConnection(io, "127.0.13.1", port_).StatusOf(post("/api/reload", 2) + "{}") == "HTTP/1.1 200";
  }));
}

TEST_F(PanelServerTest, ConcurrentStatusRequestsEachGetTheWholeStatus) {
  StartWithPrinters({"beta", "Alfa", "Çınar", "ağaç"});
  ASSERT_EQ(Call("GET", "/api/status").status, 200);  // libcurl is set up here, before the threads
  const std::vector<std::string> in_order = {"Alfa", "ağaç", "beta", "Çınar"};
  constexpr int kClients = 8, kRequests = 15;
  // Sized before the threads start, and each thread appends only to its own entry, so no lock is
  // needed. The replies are checked after the joins, on the test's thread.
  std::vector<std::vector<PanelReply>> replies(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // Each thread works with its own copy of the client.
      PanelClient client = *client_;
      for (int i = 0; i < kRequests; ++i) replies[c].push_back(client.Call("GET", "/api/status"));
    });
  }
  for (std::thread& t : clients) t.join();
  for (const auto& of_client : replies) {
    for (const PanelReply& r : of_client) {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.headers.at("content-type"), "application/json; charset=utf-8");
      EXPECT_EQ(r.headers.at("cache-control"), "no-store");
      const JsonObject status = r.Json();
      EXPECT_EQ(PrinterNames(status), in_order);
      EXPECT_EQ(TextMember(status, "version"), "0.4.0");
      EXPECT_TRUE(BoolMember(status, "signedIn"));
      EXPECT_NE(ArrayMember(status, "events"), nullptr);
    }
  }
}

TEST_F(PanelServerTest, RequestsThatComeDuringABuildShareTheNextOneAndSeeWhatChangedBeforeThem) {
  StartWithPrinters({"Alfa"});
  // The gate is closed before the first request, so its build is certain to stop after reading
  // "idle".
  printers_.Hold();
  SentRequest first(port_, "/api/status");
  printers_.WaitForReads(1);  // its build has read "idle" and is held
  printers_.Set("printing");
  SentRequest second(port_, "/api/status");
  SentRequest third(port_, "/api/status?x=1");
  // Both requests must be waiting before the gate opens. If the third came in later, it could miss
  // the second build and get one of its own.
  RoundTrip();
  printers_.Release();
  // The first request may see the old value, because it arrived before the change. The later two
  // may not, so the build that was under way must not answer them.
  EXPECT_EQ(FirstPrinterStatus(first.Reply()), "idle");
  const std::string second_reply = second.Reply();
  EXPECT_EQ(FirstPrinterStatus(second_reply), "printing");
  // Compares the whole replies, head included.
  EXPECT_EQ(third.Reply(), second_reply);  // one build, one text
  // With one printer each read is one build: three requests took two builds.
  EXPECT_EQ(printers_.Reads(), 2);
  // Nothing is kept for later: the next request gets a build of its own.
  EXPECT_EQ(TextMember(Call("GET", "/api/status").Json(), "version"), "0.4.0");
  EXPECT_EQ(printers_.Reads(), 3);
}

TEST_F(PanelServerTest, AFailedBuildFailsEveryRequestItAnswersAndTheNextBuildRecovers) {
  StartWithPrinters({"Alfa"});
  printers_.Set("printing", std::nan(""));  // JSON has no NaN: the text cannot be made
  printers_.Hold();
  SentRequest first(port_, "/api/status");
  printers_.WaitForReads(1);
  SentRequest second(port_, "/api/status");
  RoundTrip();
  printers_.Release();
  // The two requests belong to different builds, one held and one begun after it. Both read the
  // NaN, and each must give a whole 500 reply rather than a 200 with a broken body.
  for (SentRequest* request : {&first, &second}) {
    const std::string reply = request->Reply();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 ")) << reply;
    EXPECT_EQ(BodyOf(reply), (JsonObject{{"error", JsonValue("internal")}}));
  }
  // Only the value changes, nothing is restarted: a failed build must leave nothing behind that
  // spoils the next.
  printers_.Set("printing", 42.5);
  PanelReply recovered = Call("GET", "/api/status");
  EXPECT_EQ(recovered.status, 200);
  EXPECT_EQ(PrinterNames(recovered.Json()), std::vector<std::string>{"Alfa"});
}

TEST_F(PanelServerTest, StatusRequestsWaitingWhenTheServerStopsAreClosedWithoutAReply) {
  StartWithPrinters({"Alfa"});
  printers_.Hold();
  SentRequest building(port_, "/api/status");
  printers_.WaitForReads(1);
  SentRequest waiting(port_, "/api/status");
  RoundTrip();
  // StopServer opens the gate before it stops the loop, so without this line the held build could
  // finish while the loop still runs and its reply could go out.
  loop_->Stop();
  StopServer();  // lets the held build go; its replies have no loop to go out on
  // An empty text means that the connection was closed without a single byte sent. The read would
  // block if the server had left it open.
  EXPECT_EQ(building.Reply(), "");
  EXPECT_EQ(waiting.Reply(), "");
}

TEST_F(PanelServerTest, EveryStatusReplyShowsWhatChangedBeforeTheRequest) {
  Result<EmulatedAccount> account = EmulatedAccount::Start("password1");
  ASSERT_TRUE(account) << account.error().message();
  const std::string& email = account->email;
  auto seed = [&](const std::vector<std::pair<std::string, std::string>>& printers) {
    JsonArray documents;
    for (const auto& [serial, name] : printers) {
      const JsonObject fields = {{"customName", JsonValue(name)},      {"isInFarm", JsonValue(true)},
                                 {"isMonitored", JsonValue(true)},     {"networkType", JsonValue("Bambu Lab (MQTT)")},
                                 {"serialNumber", JsonValue(serial)},  {"ipAddress", JsonValue("127.77.10.1")},
                                 {"accessCode", JsonValue("12345678")}};
      // EncodeFields wraps its result in a member called "fields", so that member is taken out and
      // put beside the path of the document.
      documents.push_back(JsonObject{{"path", JsonArray{"users", account->uid, "printers", serial}},
                                     {"fields", *ObjectMember(EncodeFields(fields), "fields")}});
    }
    ASSERT_TRUE(account->store->Seed(documents).ok());
  };
  seed({{"S1", "beta"}, {"S2", "Alfa"}});
  Start("127.0.0.1", EmulatorConfig(*account->auth, account->store.get()));
  // Emitted before the sign-in, and still expected in the status afterwards.
  hub_.Emit(Event{.type = "print_finished", .printer_name = "Alfa", .dedup_key = "S2:job"});
  ASSERT_EQ(Post("/api/login", {{"email", JsonValue(email)}, {"password", JsonValue("password1")}}).status, 200);

  // Other panels keep asking meanwhile, so a build is often under way when
  // a request below arrives: that build must not answer it.
  std::atomic<bool> done = false;
  std::atomic<int> failed = 0;
  std::thread other_panels([&, client = *client_]() mutable {
    // Runs until the test is done. The upper bound keeps the loop finite in any case.
    for (int i = 0; i < 5000 && !done; ++i) {
      // Failures are only counted here and checked once the thread has been joined.
      if (client.Call("GET", "/api/status").status != 200) ++failed;
    }
  });

  JsonObject status = Call("GET", "/api/status").Json();
  // Seeded as beta, Alfa: the order shown is the panel's and not that of the store.
  EXPECT_EQ(PrinterNames(status), (std::vector<std::string>{"Alfa", "beta"}));
  EXPECT_TRUE(BoolMember(status, "signedIn"));
  EXPECT_EQ(TextMember(status, "email"), email);
  const JsonArray* events = ArrayMember(status, "events");
  ASSERT_TRUE(events != nullptr && events->size() == 1u);
  EXPECT_EQ(TextMember(events->front().AsObject(), "title"), "Baskı bitti — Alfa");

  // One step of the test: a name for the failure message, the change itself, and what the very
  // next status has to show.
  struct Change {
    const char* what;
    std::function<void()> make;
    std::function<void(const JsonObject&)> check;
  } changes[] = {
      {"printers reloaded",
       [&] {
         // Seeding adds to what is stored: S1 is not in the list and stays as beta, S2 changes its
         // name from Alfa to Zeytin, and S3 is new.
         seed({{"S2", "Zeytin"}, {"S3", "çam"}});
         supervisor_->ReloadPrinters();
       },
       [](const JsonObject& s) {
         // Case does not count in the order: by bytes, the Z of Zeytin (0x5A) would come before
         // the b of beta (0x62).
         EXPECT_EQ(PrinterNames(s), (std::vector<std::string>{"beta", "Zeytin", "çam"}));
       }},
      {"language changed", [&] { settings_.Update([](SettingsValues& v) { v.language = "en"; }); },
       [](const JsonObject& s) {
         // The event was emitted while titles were still Turkish, so its title has to be made when
         // the status is built and not when the event is stored.
         EXPECT_EQ(TextMember(ArrayMember(s, "events")->front().AsObject(), "title"), "Print finished — Alfa");
       }},
      {"signed out", [&] { ASSERT_EQ(Post("/api/logout", {}).status, 200); },
       [&](const JsonObject& s) {
         EXPECT_FALSE(BoolMember(s, "signedIn"));
         EXPECT_TRUE(PrinterNames(s).empty());
         // The email stays in the status after the sign-out, while the printers go.
         EXPECT_EQ(TextMember(s, "email"), email);
       }},
  };
  // The order matters, as each change builds on the one before: signing out empties the printer
  // list and so has to come last.
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.make();
    // Asks once and does not retry, because the first reply after the change already has to show
    // it.
    change.check(Call("GET", "/api/status").Json());
  }
  // Set before the join, which would otherwise last until the other thread had made all its
  // requests.
  done = true;
  other_panels.join();
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace vigla
