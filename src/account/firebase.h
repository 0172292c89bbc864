#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/batch_write.h"
#include "account/document_path.h"
#include "account/firebase_config.h"
#include "account/vault.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/status.h"
#include "net/http_client.h"

namespace vigla {

// A failure whose message is meant for the user (the panel shows it). It is
// a Status with the code kAuth; transport failures of a token renewal are
// plain errors so that callers can tell the two apart.
Status AuthError(std::string message);
// An AuthError or a WrongCredentials: a failure with the user's message.
bool IsAuthError(const Status& status);
// A sign-in that the service refused for the e-mail and password
// themselves: the only failure that counts toward the panel's limit of
// attempts (code kCredentials).
Status WrongCredentials(std::string message);

// The account services' overall limit per request: connecting, sending and
// reading the whole reply.
constexpr std::chrono::seconds kAccountHttpTimeout{30};

// The vault entry that holds the account's refresh token.
inline constexpr std::string_view kRefreshTokenSecret = "firebase_refresh_token";

// Adds the documents of one page of a listing reply to out, each field
// decoded and "_id" set to the document's identifier, and returns the next
// page's token ("" for the last page). A reply that is not the expected JSON
// is a page without documents and without a next page.
std::string AppendDocumentPage(const std::string& body, std::vector<JsonObject>& out);

// The account client: sign-in with e-mail and password, the ID token and its
// renewal, the session kept across restarts in the vault, and the document
// store (list, create, set).
//
// Every operation may be called from any thread at the same time (panel
// requests, the event publisher, live-job writers, the printer reload).
// Locks, in this order: renew_mu_ lets one token renewal run while other
// callers that need the token wait for it (the only lock held during a
// request); session_mu_ is held only around vault changes that must not
// cross a sign-out; mu_ guards the session fields and is never held during
// a network request or a vault access. Callers may hold a monitor's or the
// hub's lock only around SignedIn, UID and Email, which take mu_ alone.
class Firebase {
 public:
  Firebase(FirebaseConfig config, Vault& vault, const Clock& clock,
           std::chrono::milliseconds http_timeout = kAccountHttpTimeout);

  // Signs in through the Authentication service. Failures carry a Turkish
  // message for the panel: WrongCredentials when the service refused the
  // e-mail and password, an AuthError for its other refusals (too many
  // attempts among them). Where the e-mail and password were never judged
  // they are plain errors: kNetwork "İnternet bağlantısı yok." for a request
  // that could not be completed, kUnavailable "Hesap hizmetine şu an
  // ulaşılamıyor. Biraz sonra tekrar deneyin." for a 5xx or a reply that is
  // not the service's JSON (a proxy's or a captive portal's page). A sign-in
  // always replaces the stored refresh token; a reply without one leaves
  // none stored.
  Status SignIn(std::string_view email, std::string_view password) EXCLUDES(session_mu_, mu_);
  // Renews the session from the vault's refresh token; true when signed in.
  // A token that the service rejects for good (an error code that condemns
  // the token, or a 400, 401 or 403 without a readable one) is logged and
  // deleted; one that could not be checked (no connection, a 5xx, an error
  // page) is kept, and the log says so.
  bool Restore() EXCLUDES(session_mu_, mu_);
  // Whether a refresh token is stored: a session that Restore may bring back.
  bool HasStoredSession() const;
  // `back` runs whenever a renewal brings the stored session back while the
  // client was signed out, by whatever path it came (Restore at start or
  // retried, a Token asked for by the publisher), and never after a
  // sign-in. It runs on the renewing thread, which may hold the renewal
  // lock, so it must only hand work on and return. nullptr removes it; once that
  // call returned, the old one runs no more.
  void OnSessionBack(std::function<void()> back) EXCLUDES(hook_mu_);
  // Deletes the stored refresh token and forgets the session. A renewal
  // that is under way when this is called is discarded when it returns.
  void SignOut() EXCLUDES(session_mu_, mu_);

  // Ends every request under way and fails every later one, for a stop in
  // bounded time; a session that a cancelled request could not renew stays
  // stored for the next start.
  void Cancel() { http_.Cancel(); }

  // Whether the build or the environment gave a Web API key: without one
  // no sign-in is tried.
  bool Configured() const { return !config_.api_key.empty(); }
  bool SignedIn() const EXCLUDES(mu_);
  // The signed-in user's ID, "" when signed out.
  std::string UID() const EXCLUDES(mu_);
  // The e-mail address reported by the last interactive sign-in.
  std::string Email() const EXCLUDES(mu_);

  // The current ID token, renewed first when it is due. Without a stored
  // refresh token: AuthError "Giriş gerekli.".
  Result<std::string> Token() EXCLUDES(renew_mu_, session_mu_, mu_);

  // Every document of a collection, each field decoded and "_id" set to the
  // document's identifier. A page answered with another status than 200
  // fails the whole listing: "Firestore okuma hatası <status>".
  Result<std::vector<JsonObject>> ListDocuments(const DocumentPath& collection) EXCLUDES(renew_mu_, session_mu_, mu_);
  // Adds the document `document_id` to the collection. Success is status
  // 200 or 201, and 409 (ALREADY_EXISTS): a retry whose earlier attempt was
  // written but not answered finds its own document. Otherwise "Firestore
  // yazma hatası <status>".
  Status CreateDocument(const DocumentPath& collection, std::string_view document_id, const JsonObject& data)
      EXCLUDES(renew_mu_, session_mu_, mu_);
  // Creates up to kMaxBatchWrites documents with one batchWrite request,
  // each on its own and in no promised order, each only when its document
  // does not exist yet. One status per create, in their order: a create
  // that cannot be sent (an invalid path, a value JSON cannot hold) is
  // refused (INVALID_ARGUMENT) without holding back the others. A request
  // that failed as a whole is an error as for CreateDocument; more than
  // kMaxBatchWrites creates are kInvalidArgument, unsent.
  Result<std::vector<BatchWriteStatus>> CreateDocuments(const std::vector<DocumentCreate>& creates)
      EXCLUDES(renew_mu_, session_mu_, mu_);
  // Replaces the document whole (created when missing). Success is status
  // 200 only. A value that JSON cannot hold (NaN, infinity) fails the write
  // before anything is sent.
  Status SetDocument(const DocumentPath& document, const JsonObject& data) EXCLUDES(renew_mu_, session_mu_, mu_);

 private:
  struct DocumentReply {
    long status = 0;
    std::string body;
  };

  Status Refresh(const std::string& refresh_token) EXCLUDES(session_mu_, mu_);
  // Stores a session: a new one from a sign-in (renewal_of empty), which
  // supersedes renewals under way, or a renewed one, which is dropped when a
  // sign-in or sign-out came after *renewal_of was read.
  // True when a renewal brought the session back from signed out.
  bool Apply(const std::string& id_token, const std::string& refresh_token, int64_t lifetime, const std::string& uid,
             std::optional<uint64_t> renewal_of) EXCLUDES(session_mu_, mu_);
  uint64_t Generation() const EXCLUDES(mu_);
  Result<DocumentReply> DoRequest(const char* method, const DocumentPath& path, std::string_view query,
                                  const std::string* body) EXCLUDES(renew_mu_, session_mu_, mu_);
  // Sends one request with the ID token; a 401 renews the token once and
  // sends it again.
  Result<DocumentReply> SendDocumentRequest(const char* method, const std::string& url, const std::string* body)
      EXCLUDES(renew_mu_, session_mu_, mu_);
  // Makes the next Token renew, unless the held token is another one by now.
  void DropToken(const std::string& refused) EXCLUDES(mu_);
  Status WriteDocument(const char* method, const DocumentPath& path, std::string_view query, const JsonObject& data)
      EXCLUDES(renew_mu_, session_mu_, mu_);
  // The held ID token while it is still before its expiry.
  std::optional<std::string> ValidToken() const EXCLUDES(mu_);

  const FirebaseConfig config_;
  Vault& vault_;
  const Clock& clock_;
  HttpClient http_;

  Mutex renew_mu_ ACQUIRED_BEFORE(session_mu_, hook_mu_);
  // Held while the session-back hook runs and while it is replaced.
  Mutex hook_mu_;
  std::function<void()> session_back_ GUARDED_BY(hook_mu_);
  Mutex session_mu_ ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  std::string uid_ GUARDED_BY(mu_);
  std::string email_ GUARDED_BY(mu_);
  std::string id_token_ GUARDED_BY(mu_);
  SteadyTime expires_at_ GUARDED_BY(mu_);
  // Counts sign-ins and sign-outs, so that a reply that was requested before
  // one of them cannot bring an old session back.
  uint64_t generation_ GUARDED_BY(mu_) = 0;
};

}  // namespace vigla
