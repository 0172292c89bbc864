/*
 * Runs a real mosquitto process as the broker for simulated printers, with one TLS listener and
 * one password file for each requested entry. Start writes the certificate, passwords and
 * configuration into the broker's own directory, and Launch then starts the process and watches
 * its log until it is up. Stop drops only the process, so Restart can launch again from the same
 * files, on the same ports.
 */
#include "tools/bambu_sim/mosquitto_broker.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>
#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/testing/occurrences.h"
#include "jobfiles/testing/test_certificate.h"

namespace vigla::sim {
namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr const char* kMosquittoPasswd = "/usr/bin/mosquitto_passwd";

// The broker drops root rights to this user; its own user keeps the
// temporary files readable.
std::string UserName() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

// Waits up to 5 s (500 polls of 10 ms) for the tool to exit. The exit code is not consulted: a
// non-empty file counts as success.
Status WritePasswordFile(const std::string& path, const std::string& access_code) {
  auto passwd = ChildProcess::Start({kMosquittoPasswd, "-b", "-c", path, "bblp", access_code}, {});
  if (!passwd) return passwd.error();
  for (int i = 0; i < 500 && (*passwd)->Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Result<std::string> written = ReadFile(path);
  if (!written || written->empty()) return Error(ErrorCode::kInternal, "mosquitto_passwd dosyayı yazmadı");
  return Status::Ok();
}

}  // namespace

Result<std::unique_ptr<MosquittoBroker>> MosquittoBroker::Start(std::vector<BrokerListener> listeners,
                                                                const std::string& cert_pem,
                                                                const std::string& key_pem) {
  if (::access(kMosquitto, X_OK) != 0 || ::access(kMosquittoPasswd, X_OK) != 0) {
    return Error(ErrorCode::kUnavailable, "mosquitto yok: scripts/install-deps.sh kurar");
  }
  std::unique_ptr<MosquittoBroker> broker(new MosquittoBroker());
  const std::string& dir = broker->dir_.Path();
  for (Status s : {WriteFileAtomic(dir + "/cert.pem", cert_pem), WriteFileAtomic(dir + "/key.pem", key_pem)}) {
    if (!s.ok()) return s;
  }
  // The index ties each password file to its listener: the configuration below names passwd0 for
  // the first, passwd1 for the second.
  for (size_t i = 0; i < listeners.size(); ++i) {
    if (Status s = WritePasswordFile(fmt::format("{}/passwd{}", dir, i), listeners[i].access_code); !s.ok()) return s;
  }
  // A port found free can be taken again before the broker binds it; such
  // ports are chosen anew.
  const std::vector<BrokerListener> asked = listeners;
  Status last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // With per_listener_settings, password_file and allow_anonymous bind to the listener they
    // follow, so each printer accepts only its own access code.
    std::string config = fmt::format(
        "per_listener_settings true\nuser {}\npersistence false\n"
        "log_dest file {}/mosquitto.log\nlog_type all\nconnection_messages true\n",
        UserName(), dir);
    for (size_t i = 0; i < listeners.size(); ++i) {
      BrokerListener& l = listeners[i];
      // Tests the requested port, since l.port already holds the previous attempt's pick: a 0 gets
      // a fresh port on every attempt, a fixed port stays as given.
      if (asked[i].port == 0) l.port = static_cast<uint16_t>(FreeLoopbackPort());
      config += fmt::format(
          "listener {} {}\ncertfile {}/cert.pem\nkeyfile {}/key.pem\n"
          "password_file {}/passwd{}\nallow_anonymous false\n",
          l.port, l.address, dir, dir, dir, i);
    }
    broker->listeners_ = listeners;
    if (Status s = WriteFileAtomic(dir + "/mosquitto.conf", config); !s.ok()) return s;
    last = broker->Launch();
    if (last.ok()) return broker;
  }
  return last;
}

Result<std::unique_ptr<MosquittoBroker>> MosquittoBroker::StartOnePrinter(const std::string& access_code) {
  const testing::TestCertificate& certificate = testing::ThrowAwayCertificate();
  return Start({{"127.0.0.1", 0, access_code}}, certificate.cert_pem, certificate.key_pem);
}

Status MosquittoBroker::Launch() {
  // The broker logs this once every listener is bound.
  auto started = [&] { return testing::Occurrences(Log(), " running\n"); };
  // The log carries over between launches, so an earlier start's line must not count: with one
  // line already there, this launch waits for the second.
  const int started_before = started();
  ChildProcess::Options options;
  options.output_file = dir_.File("mosquitto.out");
  auto process = ChildProcess::Start({kMosquitto, "-c", dir_.File("mosquitto.conf")}, options);
  if (!process) return process.error();
  process_ = std::move(*process);
  // Ends early when the process exits, as on a port it cannot bind, so that a caller can retry
  // without sitting out the 10 s.
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < give_up && process_->Running();
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (started() > started_before) return Status::Ok();
  }
  process_.reset();
  return Error(ErrorCode::kUnavailable,
               "mosquitto başlamadı: " + ReadFile(dir_.File("mosquitto.out")).value_or("") + Log());
}

void MosquittoBroker::Stop() { process_.reset(); }

Status MosquittoBroker::Restart() {
  Stop();
  // The old listening sockets may linger a moment after the process ends.
  Status last;
  // The configuration is not rewritten, so a port still held is waited for, not replaced: up to 20
  // launches, 50 ms apart.
  for (int attempt = 0; attempt < 20; ++attempt) {
    last = Launch();
    if (last.ok()) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return last;
}

std::string MosquittoBroker::Log() const { return ReadFile(dir_.File("mosquitto.log")).value_or(""); }

}  // namespace vigla::sim
