#include "account/testing/account_emulators.h"

#include <fmt/format.h>
#include <unistd.h>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/files.h"

namespace vigla {
namespace {

// Bounds both the wait for the Auth emulator's port and the wait for a Python tool's first line.
constexpr auto kStartTimeout = std::chrono::seconds(90);
// Any key is accepted by the emulators; real keys only come from the build.
constexpr char kEmulatorApiKey[] = "emulator-test-key";

// Keeps the last 4000 bytes, where a failing process usually says why: a log of 10000 bytes is
// returned from byte 6000 on, possibly in the middle of a line. An unreadable file gives a
// placeholder, so the caller's message can still be built.
std::string Tail(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return "(no output)";
  return text->size() > 4000 ? text->substr(text->size() - 4000) : *text;
}

// Accepts the Result of a Send directly, so a transport error passes through unchanged. Otherwise
// `what` names the call in the message, next to the status and the raw body; a 200 whose body is a
// JSON array is an error too.
Result<JsonObject> ObjectReply(const Result<HttpReply>& reply, const std::string& what) {
  if (!reply) return reply.error();
  Result<JsonValue> parsed = ParseJson(reply->body);
  if (reply->status != 200 || !parsed || !parsed->IsObject()) {
    return Error(ErrorCode::kProtocol, fmt::format("{}: {} {}", what, reply->status, reply->body));
  }
  return std::move(parsed->AsObject());
}

// Starts one of the Python test servers of tools/ and reads the address it
// names on its first line of output.
Result<std::string> StartTool(const std::vector<std::string>& args, std::string_view listening_prefix,
                              const TempDir& dir, std::unique_ptr<ChildProcess>& process) {
  ChildProcess::Options options;
  options.output_file = dir.File("server.log");
  // The address line arrives through the pipe, while the log file is what Tail quotes if the start
  // fails.
  options.pipe_stdout = true;
  Result<std::unique_ptr<ChildProcess>> started = ChildProcess::Start(args, options);
  if (!started) return started.error();
  // Ownership moves to the caller's object before the first line is read, so after a failed start
  // the process goes away together with that object.
  process = std::move(*started);
  Result<std::string> line = process->ReadLine(kStartTimeout);
  // rfind with position 0 tests for a prefix. args[1] is the script's path, since args[0] is the
  // interpreter.
  if (!line || line->rfind(listening_prefix, 0) != 0) {
    return Error(ErrorCode::kUnavailable, args[1] + " did not start:\n" + Tail(options.output_file));
  }
  return line->substr(listening_prefix.size());
}

}  // namespace

Result<AuthEmulator*> AuthEmulator::Shared() {
  static std::once_flag once;
  static AuthEmulator* shared = nullptr;
  static Status failure;
  std::call_once(once, [] {
    std::unique_ptr<AuthEmulator> emulator(new AuthEmulator());
    const std::string firebase = JoinPath(VIGLA_SOURCE_DIR, "tests/emulators/node_modules/.bin/firebase");
    if (::access(firebase.c_str(), X_OK) != 0) {
      failure = Error(ErrorCode::kUnavailable,
                      firebase + " is missing: run `npm ci --prefix tests/emulators` (scripts/test.sh does)");
      return;
    }
    const int port = FreeLoopbackPort();
    emulator->host_ = fmt::format("127.0.0.1:{}", port);
    emulator->project_id_ = fmt::format("demo-vigla-{}", ::getpid());
    const std::string config = fmt::format(
        R"({{"emulators":{{"auth":{{"host":"127.0.0.1","port":{}}},"hub":{{"host":"127.0.0.1","port":{}}},)"
        R"("logging":{{"host":"127.0.0.1","port":{}}},"ui":{{"enabled":false}},"singleProjectMode":true}}}})",
        port, FreeLoopbackPort(), FreeLoopbackPort());
    const std::string config_path = emulator->dir_.File("firebase.json");
    if (Status s = WriteFileAtomic(config_path, config); !s.ok()) {
      failure = s;
      return;
    }
    const std::string log = emulator->dir_.File("emulator.log");
    ChildProcess::Options options;
    options.working_dir = emulator->dir_.Path();
    options.output_file = log;
    // Its own temporary directory keeps its hub locator apart from other
    // runs; no update check, no prompts.
    options.extra_env = {"TMPDIR=" + emulator->dir_.Path(), "NO_UPDATE_NOTIFIER=1", "CI=true"};
    Result<std::unique_ptr<ChildProcess>> process =
        ChildProcess::Start({"/usr/bin/env", "node", firebase, "emulators:start", "--only", "auth", "--project",
                             emulator->project_id_, "--config", config_path},
                            options);
    if (!process) {
      failure = process.error();
      return;
    }
    emulator->process_ = std::move(*process);
    if (!emulator->AnswersWithin(kStartTimeout) || !emulator->process_->Running()) {
      failure = Error(ErrorCode::kUnavailable, "the Firebase Auth emulator did not start:\n" + Tail(log));
      return;
    }
    // Stopped at exit by the static's destruction of the process.
    shared = emulator.release();
    static std::unique_ptr<AuthEmulator> owner(shared);
  });
  if (shared == nullptr) return failure;
  return shared;
}

bool AuthEmulator::AnswersWithin(std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline && process_->Running()) {
    // Any reply at all comes from the emulator itself.
    if (http_.Send(HttpRequest{"GET", "http://" + host_ + "/", {}, std::nullopt})) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

std::string AuthEmulator::NewEmail() {
  static std::atomic<int> counter{0};
  return fmt::format("user{}.{}@example.com", ::getpid(), counter++);
}

// Posts to the Identity Toolkit path that the emulator serves below its own host. as_owner selects
// between an ordinary client's request and an administrator's.
Result<JsonObject> AuthEmulator::Call(const std::string& path, const JsonObject& body, bool as_owner) {
  Result<std::string> text = ToJson(JsonValue(body));
  if (!text) return text.error();
  HttpRequest request{"POST",
                      "http://" + host_ + "/identitytoolkit.googleapis.com/v1/" + path,
                      {"Content-Type: application/json"},
                      std::move(*text)};
  // The emulator takes "owner" as the administrator's credential.
  if (as_owner) request.headers.push_back("Authorization: Bearer owner");
  return ObjectReply(http_.Send(request), path);
}

// Signs up the way a client does, with the API key in the query and no administrator credential.
// The new user's ID is the reply's localId.
Result<std::string> AuthEmulator::CreateUser(const std::string& email, const std::string& password) {
  Result<JsonObject> reply = Call(std::string("accounts:signUp?key=") + kEmulatorApiKey,
                                  {{"email", email}, {"password", password}, {"returnSecureToken", true}}, false);
  if (!reply) return reply.error();
  return TextMember(*reply, "localId");
}

// Changing another user's account goes through the project's own route and needs the administrator
// credential. The reply's content is dropped; its success is what counts.
Status AuthEmulator::DisableUser(const std::string& uid) {
  Result<JsonObject> reply =
      Call("projects/" + project_id_ + "/accounts:update", {{"localId", uid}, {"disableUser", true}}, true);
  return reply ? Status::Ok() : reply.error();
}

Result<std::unique_ptr<FirestoreEmulator>> FirestoreEmulator::Start(const AuthEmulator& auth,
                                                                    const std::vector<std::string>& extra_args) {
  std::unique_ptr<FirestoreEmulator> emulator(new FirestoreEmulator());
  std::vector<std::string> argv = {"/usr/bin/python3", JoinPath(VIGLA_SOURCE_DIR, "tools/firestore_emulator.py"),
                                   "--port",           "0",
                                   "--project",        auth.ProjectId(),
                                   "--auth-emulator",  auth.Host()};
  // The caller's arguments follow the fixed ones. Port 0 leaves the choice of port to the tool's
  // side, which is why the host has to be read from its output.
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  Result<std::string> host = StartTool(argv, "Firestore emulator listening on ", emulator->dir_, emulator->process_);
  // Returning here destroys the half-built emulator, and with it the process and the folder
  // holding the log; the error already carries the log's end.
  if (!host) return host.error();
  emulator->host_ = *host;
  return emulator;
}

Result<JsonValue> FirestoreEmulator::Control(const char* method, const std::string& route, const JsonObject* body) {
  HttpRequest request{method, "http://" + host_ + "/_emulator/" + route, {}, std::nullopt};
  // A null body sends neither content nor a Content-Type, as the GET routes need.
  if (body != nullptr) {
    Result<std::string> text = ToJson(JsonValue(*body));
    if (!text) return text.error();
    request.body = std::move(*text);
    request.headers.push_back("Content-Type: application/json");
  }
  Result<JsonObject> reply = ObjectReply(http_.Send(request), route);
  if (!reply) return reply.error();
  // The value wraps what ObjectReply has already checked to be an object, so callers use AsObject
  // without testing again.
  return JsonValue(std::move(*reply));
}

// The control route takes an object, so the array is wrapped as its "documents" member.
Status FirestoreEmulator::Seed(const JsonArray& documents) {
  JsonObject body{{"documents", documents}};
  Result<JsonValue> reply = Control("POST", "documents", &body);
  return reply ? Status::Ok() : reply.error();
}

Status FirestoreEmulator::AddFault(const JsonObject& fault) {
  Result<JsonValue> reply = Control("POST", "faults", &fault);
  return reply ? Status::Ok() : reply.error();
}

Status FirestoreEmulator::ClearFaults() {
  Result<JsonValue> reply = Control("DELETE", "faults", nullptr);
  return reply ? Status::Ok() : reply.error();
}

Result<JsonArray> FirestoreEmulator::Requests() {
  Result<JsonValue> reply = Control("GET", "requests", nullptr);
  if (!reply) return reply.error();
  const JsonArray* requests = ArrayMember(reply->AsObject(), "requests");
  // A reply without the member reads as an empty list; an error is returned only when the call
  // itself failed.
  return requests != nullptr ? *requests : JsonArray();
}

Result<JsonArray> FirestoreEmulator::Documents() {
  Result<JsonValue> reply = Control("GET", "documents", nullptr);
  if (!reply) return reply.error();
  const JsonArray* documents = ArrayMember(reply->AsObject(), "documents");
  return documents != nullptr ? *documents : JsonArray();
}

// Follows the same start as the Firestore emulator: the tool picks its port and names it on its
// first line, and a failure destroys the new object.
Result<std::unique_ptr<AuthForwarder>> AuthForwarder::Start(const AuthEmulator& auth) {
  std::unique_ptr<AuthForwarder> forwarder(new AuthForwarder());
  Result<std::string> host = StartTool({"/usr/bin/python3", JoinPath(VIGLA_SOURCE_DIR, "tools/auth_forwarder.py"),
                                        "--port", "0", "--auth-emulator", auth.Host()},
                                       "Auth forwarder listening on ", forwarder->dir_, forwarder->process_);
  if (!host) return host.error();
  forwarder->host_ = *host;
  return forwarder;
}

// Sends the rule unchanged, for example {"pathContains": "securetoken", "status": 503, "times":
// 10}. The forwarder's control routes lie under /_forwarder/, apart from the paths it passes on.
Status AuthForwarder::AddFault(const JsonObject& fault) {
  Result<std::string> text = ToJson(JsonValue(fault));
  if (!text) return text.error();
  Result<JsonObject> reply = ObjectReply(
      http_.Send(HttpRequest{
          "POST", "http://" + host_ + "/_forwarder/faults", {"Content-Type: application/json"}, std::move(*text)}),
      "faults");
  return reply ? Status::Ok() : reply.error();
}

Result<JsonArray> AuthForwarder::Requests() {
  Result<JsonObject> reply = ObjectReply(
      http_.Send(HttpRequest{"GET", "http://" + host_ + "/_forwarder/requests", {}, std::nullopt}), "requests");
  if (!reply) return reply.error();
  const JsonArray* requests = ArrayMember(*reply, "requests");
  return requests != nullptr ? *requests : JsonArray();
}

// The order matters: the Firestore emulator is given the Auth emulator's host, and the user is
// created in that same Auth emulator. On an early return the Firestore emulator already started is
// destroyed with `account`, while the shared Auth emulator keeps running.
Result<EmulatedAccount> EmulatedAccount::Start(const std::string& password) {
  EmulatedAccount account;
  Result<AuthEmulator*> auth = AuthEmulator::Shared();
  if (!auth) return auth.error();
  account.auth = *auth;
  Result<std::unique_ptr<FirestoreEmulator>> store = FirestoreEmulator::Start(*account.auth);
  if (!store) return store.error();
  account.store = std::move(*store);
  account.email = AuthEmulator::NewEmail();
  Result<std::string> uid = account.auth->CreateUser(account.email, password);
  if (!uid) return uid.error();
  account.uid = *uid;
  return account;
}

FirebaseConfig EmulatorConfig(const AuthEmulator& auth, const FirestoreEmulator* firestore) {
  FirebaseConfig config{kEmulatorApiKey, auth.ProjectId(), "", "", ""};
  // Held in a named string so that the pointer from c_str() stays valid during the call below.
  const std::string firestore_host = firestore != nullptr ? firestore->Host() : ClosedLoopbackHost();
  return WithEmulatorHosts(std::move(config), auth.Host().c_str(), firestore_host.c_str());
}

// The port was free when asked for and nothing is bound to it here, so a connection is refused as
// long as no other program takes it.
std::string ClosedLoopbackHost() { return fmt::format("127.0.0.1:{}", FreeLoopbackPort()); }

}  // namespace vigla
