#pragma once

#include <memory>
#include <string>

#include "account/firebase_config.h"
#include "base/json.h"
#include "base/status.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"
#include "net/http_client.h"

namespace vigla {

// The Firebase Authentication emulator of npm firebase-tools, installed into
// tests/emulators by scripts/test.sh (npm ci). One runs per test program, on
// free loopback ports, started on first use and stopped at exit.
class AuthEmulator {
 public:
  // Fails with the reason (and the emulator's own output) when it cannot
  // start; tests must then fail, not skip.
  static Result<AuthEmulator*> Shared();

  const std::string& Host() const { return host_; }  // "127.0.0.1:port"
  const std::string& ProjectId() const { return project_id_; }

  // A new account; returns its user ID.
  Result<std::string> CreateUser(const std::string& email, const std::string& password);
  Status DisableUser(const std::string& uid);
  // A unique address for one test's account.
  static std::string NewEmail();

 private:
  AuthEmulator() = default;
  // Whether the emulator answers HTTP on its port in time. A connection
  // alone does not tell: firebase-tools first listens on the port for a
  // moment to see that it is free, and on a busy machine the emulator
  // itself listens seconds later.
  bool AnswersWithin(std::chrono::seconds within);
  Result<JsonObject> Call(const std::string& path, const JsonObject& body, bool as_owner);

  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::string host_;
  std::string project_id_;
  HttpClient http_{std::chrono::seconds(10)};
};

// The local Firestore REST emulator (tools/firestore_emulator.py), one per
// test, checking tokens against the Auth emulator.
class FirestoreEmulator {
 public:
  // extra_args go to tools/firestore_emulator.py (for example --certificate).
  static Result<std::unique_ptr<FirestoreEmulator>> Start(const AuthEmulator& auth,
                                                          const std::vector<std::string>& extra_args = {});

  const std::string& Host() const { return host_; }

  // Control routes; bodies and replies as the emulator documents them.
  Status Seed(const JsonArray& documents);  // [{"path": [...], "fields": {typed}}]
  Status AddFault(const JsonObject& fault);
  Status ClearFaults();           // every fault added, those inside batches too
  Result<JsonArray> Requests();   // every request served, raw bodies included
  Result<JsonArray> Documents();  // every stored document, in path order

 private:
  FirestoreEmulator() = default;
  Result<JsonValue> Control(const char* method, const std::string& route, const JsonObject* body);

  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::string host_;
  HttpClient http_{std::chrono::seconds(10)};
};

// tools/auth_forwarder.py in front of the Auth emulator, one per test: its
// address stands in for the Auth emulator's, and faults added here (503, an
// HTML error page, a dropped connection, a sign-in reply without its
// refresh token) apply to the requests that pass.
class AuthForwarder {
 public:
  static Result<std::unique_ptr<AuthForwarder>> Start(const AuthEmulator& auth);

  const std::string& Host() const { return host_; }

  Status AddFault(const JsonObject& fault);  // as tools/fault_rules.py describes
  Result<JsonArray> Requests();              // every forwarded request, in order

 private:
  AuthForwarder() = default;

  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::string host_;
  HttpClient http_{std::chrono::seconds(10)};
};

// Both emulators and one new account in them: what a test that signs in
// starts with. The Auth emulator is the shared one; the Firestore emulator
// is the test's own.
struct EmulatedAccount {
  static Result<EmulatedAccount> Start(const std::string& password);

  AuthEmulator* auth = nullptr;
  std::unique_ptr<FirestoreEmulator> store;
  std::string email;
  std::string uid;
};

// A configuration that sends the account client to the emulators; without
// a Firestore emulator the document store points at a closed port.
FirebaseConfig EmulatorConfig(const AuthEmulator& auth, const FirestoreEmulator* firestore);

// A loopback address where nothing listens, for "no connection" cases.
std::string ClosedLoopbackHost();

}  // namespace vigla
