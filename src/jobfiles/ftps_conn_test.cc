#include "jobfiles/ftps_conn.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <stop_token>
#include <thread>

#include "base/random.h"
#include "base/testing/eventually.h"
#include "base/testing/fake_clock.h"
#include "jobfiles/testing/scripted_ftps_server.h"
#include "jobfiles/testing/vsftpd_test_suite.h"

namespace vigla {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScriptedFtpsServer;
using testing::ScriptedSession;
using testing::VsftpdServer;

class FtpsConnTest : public testing::VsftpdTestSuite<FtpsConnTest> {
 public:
  static testing::VsftpdConfig Config() {
    testing::VsftpdConfig config;
    config.access_code = "31415926";
    // A printer behind address translation names an address the agent
    // cannot reach.
    config.pasv_address = "192.168.1.50";
    config.banner = {"Bambu Lab printer", "storage ready"};
    return config;
  }

 protected:
  void SetUp() override {
    VsftpdTestSuite::SetUp();
    if (HasFatalFailure()) return;
    Put("/cache/job.bin", Payload());
    Put("/cache/empty.gcode", "");
    Put("/notes.txt", "hello\n");
  }

  static const std::string& Payload() {
    static const std::string* payload = new std::string(RandomBytes(3 << 20));
    return *payload;
  }
  static FtpsConn LoggedIn() {
    Result<FtpsConn> conn = FtpsDial("127.0.0.1", Options());
    EXPECT_TRUE(conn) << conn.error().message();
    Status s = conn->Login("31415926");
    EXPECT_TRUE(s.ok()) << s.message();
    return std::move(*conn);
  }
};

TEST_F(FtpsConnTest, ReadsMultiLineGreetingAndLogsIn) {
  size_t mark = Server().Commands().size();
  Result<FtpsConn> conn = FtpsDial("127.0.0.1", Options());
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->Login("31415926").ok());
  // Out of step with a greeting of three lines, the login would fail.
  EXPECT_THAT(CommandsSince(mark), ElementsAre("USER bblp", "PASS <password>", "TYPE I", "PBSZ 0", "PROT P"));
}

TEST_F(FtpsConnTest, RefusedPasswordEndsLoginWithoutFurtherCommands) {
  Result<FtpsConn> conn = FtpsDial("127.0.0.1", Options());
  ASSERT_TRUE(conn) << conn.error().message();
  size_t mark = Server().Commands().size();
  Status s = conn->Login("00000000");
  EXPECT_EQ(s.message(), "FTPS girişi reddedildi");
  EXPECT_THAT(CommandsSince(mark), ElementsAre("USER bblp", "PASS <password>"));
}

TEST_F(FtpsConnTest, DataGoesToControlHostAndResumesItsTlsSession) {
  FtpsConn conn = LoggedIn();
  // The server names 192.168.1.50 and insists on session reuse; the file
  // arrives only if the client ignored the address and resumed the session.
  Result<std::string> pasv = conn.Cmd("PASV");
  ASSERT_TRUE(pasv);
  EXPECT_THAT(*pasv, HasSubstr("(192,168,1,50,"));
  Result<std::string> data = conn.Transfer("RETR /cache/job.bin", 64 << 20);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_TRUE(*data == Payload()) << "got " << data->size() << " bytes";
  // Several transfers on one control connection, each with its own data
  // connection.
  EXPECT_EQ(conn.Transfer("RETR /notes.txt", 1024).value_or("?"), "hello\n");
  EXPECT_EQ(conn.Transfer("RETR /cache/empty.gcode", 1024).value_or("?"), "");
}

TEST_F(FtpsConnTest, KeptSessionsLetTheNextControlConnectionResume) {
  Result<std::shared_ptr<TlsClientConfig>> tls = TlsClientConfig::Create("127.0.0.1");
  ASSERT_TRUE(tls) << tls.error().message();
  FtpsOptions keeping = Options();
  keeping.tls = *tls;
  for (const auto& [options, resumes] : {std::pair{Options(), false}, std::pair{keeping, true}}) {
    for (int job = 0; job < 2; ++job) {
      Result<FtpsConn> conn = FtpsDial("127.0.0.1", options);
      ASSERT_TRUE(conn) << conn.error().message();
      EXPECT_EQ(conn->ResumedTls(), job == 1 && resumes) << "job " << job << ", sessions kept: " << resumes;
      ASSERT_TRUE(conn->Login("31415926").ok());
      // The data connection resumes the control connection's session,
      // resumed or new, as the server insists.
      EXPECT_EQ(conn->Transfer("RETR /notes.txt", 1024).value_or("?"), "hello\n");
    }
  }
}

TEST_F(FtpsConnTest, ServerUnderTestRefusesDataWithoutSessionReuse) {
  // The counterpart must really insist, or the test above proves nothing.
  std::string url = "ftps://bblp:31415926@127.0.0.1:" + std::to_string(Server().Port()) + "/notes.txt";
  std::string with_reuse = "curl -s -o /dev/null --insecure " + url;
  std::string without_reuse = "curl -s -o /dev/null --insecure --no-sessionid " + url;
  EXPECT_EQ(WEXITSTATUS(std::system(with_reuse.c_str())), 0);
  EXPECT_NE(WEXITSTATUS(std::system(without_reuse.c_str())), 0);
}

TEST_F(FtpsConnTest, MissingFileIsNoErrorAndConnectionStaysUsable) {
  FtpsConn conn = LoggedIn();
  Result<std::string> missing = conn.Transfer("RETR /cache/nope.3mf", 1024);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, "");
  StreamResult refused = conn.Stream("RETR /nope.gcode", [](ByteReader&, std::optional<uint64_t>) {
    ADD_FAILURE() << "consumer called for a refused file";
    return Status::Ok();
  });
  EXPECT_FALSE(refused.started);
  EXPECT_TRUE(refused.error.ok());
  EXPECT_EQ(conn.Transfer("RETR /notes.txt", 1024).value_or("?"), "hello\n");
}

TEST_F(FtpsConnTest, ListsDirectories) {
  FtpsConn conn = LoggedIn();
  Result<std::string> listing = conn.Transfer("NLST /cache", 1024);
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_THAT(*listing, HasSubstr("job.bin"));
  EXPECT_THAT(*listing, HasSubstr("empty.gcode"));
}

TEST_F(FtpsConnTest, TransferOverItsLimitIsAnError) {
  FtpsConn conn = LoggedIn();
  Result<std::string> data = conn.Transfer("RETR /cache/job.bin", 1 << 20);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message(), "dosya 1048576 bayttan büyük");
  EXPECT_EQ(conn.Transfer("RETR /notes.txt", 1024).value_or("?"), "hello\n");
}

TEST_F(FtpsConnTest, ConsumerThatStopsEarlyLeavesConnectionUsable) {
  FtpsConn conn = LoggedIn();
  StreamResult result = conn.Stream("RETR /cache/job.bin", [](ByteReader& data, std::optional<uint64_t>) {
    char buf[100];
    return data.Read(buf, sizeof buf) ? Error(ErrorCode::kInvalidArgument, "yeter") : Status::Ok();
  });
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.error.message(), "yeter");
  EXPECT_EQ(conn.Transfer("RETR /notes.txt", 1024).value_or("?"), "hello\n");
}

TEST_F(FtpsConnTest, CommandLineBreaksAreRefusedBeforeSending) {
  FtpsConn conn = LoggedIn();
  for (const char* line : {"RETR /a.3mf\r\nDELE /b.3mf", "RETR /a\nSTAT", "RETR /a\r"}) {
    Result<std::string> reply = conn.Cmd(line);
    ASSERT_FALSE(reply) << line;
    EXPECT_EQ(reply.error().code(), ErrorCode::kInvalidArgument);
  }
  EXPECT_THAT(CommandsSince(0), ::testing::Not(::testing::Contains(HasSubstr("RETR /a"))));
  EXPECT_EQ(conn.Transfer("RETR /notes.txt", 1024).value_or("?"), "hello\n");
}

TEST_F(FtpsConnTest, UnreachablePrinterFailsToDial) {
  FtpsOptions options = Options();
  options.port = 1;  // nothing listens there
  Result<FtpsConn> conn = FtpsDial("127.0.0.1", options);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().code(), ErrorCode::kNetwork);
}

// Faults that vsftpd does not produce, from a scripted server.

FtpsOptions Quick(uint16_t port) {
  FtpsOptions options;
  options.port = port;
  options.limits.reply = std::chrono::milliseconds(300);
  options.limits.data_life = std::chrono::milliseconds(300);
  options.limits.after_transfer = std::chrono::milliseconds(300);
  return options;
}

TEST(FtpsConnFaultTest, ShortContinuationLineEndsTheReply) {
  ScriptedFtpsServer server([](ScriptedSession& s) {
    s.Control().Write("220-first\r\nok\r\n220 last\r\n");
    s.Command();
    s.Control().WaitForPeerClose();
  });
  Result<FtpsConn> conn = FtpsDial("127.0.0.1", Quick(server.Port()));
  ASSERT_TRUE(conn) << conn.error().message();
  // The greeting ended at "ok"; its last line is what the next read finds.
  EXPECT_EQ(conn->Cmd("NOOP").value_or("?"), "220 last");
}

TEST(FtpsConnFaultTest, SilentServerTimesOutWithinTheReplyLimit) {
  ScriptedFtpsServer server([](ScriptedSession& s) {
    s.Reply("220 ready");
    s.Control().WaitForPeerClose();
  });
  Result<FtpsConn> conn = FtpsDial("127.0.0.1", Quick(server.Port()));
  ASSERT_TRUE(conn) << conn.error().message();
  Status s = conn->Login("31415926");
  EXPECT_EQ(s.code(), ErrorCode::kTimeout) << s.message();
}

TEST(FtpsConnFaultTest, StopEndsAStalledTransferAndLaterDials) {
  std::atomic<bool> serving = false;
  ScriptedFtpsServer server([&](ScriptedSession& s) {
    s.ServeLogin();
    std::unique_ptr<testing::ServerTls> data = s.ServeTransfer();
    if (!data) return;
    serving = true;
    data->WaitForPeerClose();
    s.Control().WaitForPeerClose();
  });
  std::stop_source stop;
  FtpsOptions options;  // the agent's own limits: minutes for a transfer
  options.port = server.Port();
  options.stop = stop.get_token();
  Result<FtpsConn> conn = FtpsDial("127.0.0.1", options);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->Login("31415926").ok());
  std::thread stopper([&] {
    if (Eventually([&] { return serving.load(); })) stop.request_stop();
  });
  Result<std::string> data = conn->Transfer("RETR /job.3mf", 1 << 20);
  stopper.join();
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().code(), ErrorCode::kCancelled) << data.error().message();
  conn->Close();

  Result<FtpsConn> again = FtpsDial("127.0.0.1", options);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), ErrorCode::kCancelled) << again.error().message();
}

TEST(FtpsConnFaultTest, PasvRepliesWithoutAUsablePortFail) {
  struct Case {
    const char* reply;
    const char* error;
  } cases[] = {
      {"227 Entering Passive Mode", "PASV başarısız"},
      {"500 no", "PASV başarısız"},
      {"227 (1,2,3,4,5)", "PASV başarısız"},
      // The product overflows 64 bits (found by fuzzing).
      {"227,2,3,4,99999999999999999,5", "PASV geçersiz port verdi"},
      // Does not even fit 64 bits.
      {"227 (2,3,4,5,99999999999999999999999,5)", "PASV geçersiz port verdi"},
      // Wraps to 50000 in 32 bits.
      {"227 (127,0,0,1,16777411,80)", "PASV geçersiz port verdi"},
      // 50256: a valid port from an invalid byte.
      {"227 (127,0,0,1,195,336)", "PASV geçersiz port verdi"},
  };
  for (const Case& c : cases) {
    ScriptedFtpsServer server([&](ScriptedSession& s) {
      s.ServeLogin();
      s.Command();
      s.Reply(c.reply);
      s.Control().WaitForPeerClose();
    });
    Result<FtpsConn> conn = FtpsDial("127.0.0.1", Quick(server.Port()));
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(conn->Login("31415926").ok());
    Result<std::string> data = conn->Transfer("RETR /a", 1024);
    ASSERT_FALSE(data) << c.reply;
    EXPECT_EQ(data.error().message(), c.error) << c.reply;
  }
}

TEST(FtpsConnFaultTest, DataClosedWithoutTlsClosureKeepsTheBytes) {
  ScriptedFtpsServer server([](ScriptedSession& s) {
    s.ServeLogin();
    std::unique_ptr<testing::ServerTls> data = s.ServeTransfer();
    if (!data) return;
    data->Write(std::string(100000, 'x'));
    data->Drop();
    s.Reply("226 done");
    s.Control().WaitForPeerClose();
  });
  Result<FtpsConn> conn = FtpsDial("127.0.0.1", Quick(server.Port()));
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->Login("31415926").ok());
  Result<std::string> data = conn->Transfer("RETR /job.3mf", 1 << 20);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(*data, std::string(100000, 'x'));
}

TEST(FtpsConnFaultTest, StalledDataEndsAtTheDataDeadline) {
  for (size_t sent : {size_t{0}, size_t{5000}}) {
    ScriptedFtpsServer server([&](ScriptedSession& s) {
      s.ServeLogin();
      std::unique_ptr<testing::ServerTls> data = s.ServeTransfer();
      if (!data) return;
      data->Write(std::string(sent, 'y'));
      data->WaitForPeerClose();
      s.Control().WaitForPeerClose();
    });
    Result<FtpsConn> conn = FtpsDial("127.0.0.1", Quick(server.Port()));
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(conn->Login("31415926").ok());
    Result<std::string> data = conn->Transfer("RETR /job.3mf", 1 << 20);
    // What arrived before the stall is not the file.
    ASSERT_FALSE(data) << sent;
    EXPECT_EQ(data.error().code(), ErrorCode::kTimeout);
    conn->Close();
  }
}

TEST(FtpsConnFaultTest, EndlessReplyLineIsRefused) {
  ScriptedFtpsServer server([](ScriptedSession& s) {
    s.Control().Write("220 " + std::string(1 << 20, 'x'));
    s.Control().WaitForPeerClose();
  });
  Result<FtpsConn> conn = FtpsDial("127.0.0.1", Quick(server.Port()));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "FTP yanıt satırı çok uzun");
}

TEST(FtpsConnFaultTest, GreetingCutWithoutTlsClosureFailsTheDial) {
  ScriptedFtpsServer server([](ScriptedSession& s) {
    s.Control().Write("220-almost");
    s.Control().Drop();
  });
  Result<FtpsConn> conn = FtpsDial("127.0.0.1", Quick(server.Port()));
  EXPECT_FALSE(conn);
}

// The limits on a clock that only the test moves: each call runs beside the
// test, which has seen it reach its wait.
class FtpsClockTest : public ::testing::Test {
 protected:
  // A stuck call ends once the clock has passed every limit.
  ~FtpsClockTest() override { clock_.Advance(std::chrono::hours(24)); }

  FtpsOptions Options(uint16_t port) {
    FtpsOptions options;  // the agent's own limits
    options.port = port;
    options.clock = &clock_;
    return options;
  }

  void Run(std::function<ErrorCode()> call) {
    caller_ = std::jthread([this, call = std::move(call)] {
      code_ = call();
      done_ = true;
    });
  }

  // The clock moved to just before the limit leaves the call waiting, moved
  // to the limit ends it with a timeout.
  void ExpectTimeoutAt(std::chrono::milliseconds limit) {
    clock_.Advance(limit - std::chrono::milliseconds(1));
    EXPECT_FALSE(Eventually([&] { return done_.load(); }, 3 * kWaitCheckInterval));
    clock_.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(Eventually([&] { return done_.load(); }));
    EXPECT_EQ(code_.load(), ErrorCode::kTimeout);
  }

  FakeClock clock_;
  std::atomic<bool> done_ = false;
  std::atomic<ErrorCode> code_ = ErrorCode::kOk;
  std::jthread caller_;
};

TEST_F(FtpsClockTest, ServerSilentBeforeTlsEndsTheDialAtTheDialLimit) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.Get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  Run([this, port = ntohs(address.sin_port)] {
    Result<FtpsConn> conn = FtpsDial("127.0.0.1", Options(port));
    return conn ? ErrorCode::kOk : conn.error().code();
  });
  // Connected, so the dial's deadline is set; the TLS handshake waits.
  UniqueFd accepted;
  ASSERT_TRUE(Eventually([&] {
    accepted = UniqueFd(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    return accepted.Get() >= 0;
  }));
  ExpectTimeoutAt(FtpsLimits{}.dial);
}

TEST_F(FtpsClockTest, StalledDataEndsAtTheDataLimitWhateverTheControlSays) {
  std::atomic<bool> serving = false;
  ScriptedFtpsServer server([&](ScriptedSession& s) {
    s.ServeLogin();
    std::unique_ptr<testing::ServerTls> data = s.ServeTransfer();
    if (!data) return;
    s.Reply("226 done");
    serving = true;
    data->WaitForPeerClose();
    s.Control().WaitForPeerClose();
  });
  Result<FtpsConn> conn = FtpsDial("127.0.0.1", Options(server.Port()));
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->Login("31415926").ok());
  // The call's thread owns the connection and closes it at its end.
  Run([logged_in = std::make_shared<FtpsConn>(std::move(*conn))] {
    Result<std::string> data = logged_in->Transfer("RETR /job.3mf", 1 << 20);
    return data ? ErrorCode::kOk : data.error().code();
  });
  // The data connection's TLS handshake runs under its deadline, so the
  // deadline is set once the server has completed it.
  ASSERT_TRUE(Eventually([&] { return serving.load(); }));
  ExpectTimeoutAt(FtpsLimits{}.data_life);
}

}  // namespace
}  // namespace vigla
