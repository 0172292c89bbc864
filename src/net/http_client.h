#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"

namespace vigla {

struct HttpRequest {
  std::string method;  // "GET", "POST", "PATCH"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // none: the request carries no body
};

struct HttpReply {
  long status = 0;
  std::string body;
};

// HTTP(S) client over libcurl with certificate and host-name verification,
// no redirects and an overall time limit per request: connecting, sending
// and reading the whole reply. Safe to use from several threads at once:
// every request runs on a handle of its own, and finished handles are kept
// (with their open connections) for the next request. The handle lock is
// held only to take or return a handle.
class HttpClient {
 public:
  // Whether requests go through the proxy that the environment names
  // (http_proxy, https_proxy, no_proxy): the account services' do, so that a
  // network that reaches the internet only by a proxy still works; requests
  // to the agent's own panel on loopback never do.
  enum class Proxy { kFromEnvironment, kNone };

  explicit HttpClient(std::chrono::milliseconds timeout, Proxy proxy = Proxy::kFromEnvironment);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any status is a reply; only a request that could not be completed
  // (no connection, time-out, connection dropped) is an error, with the
  // code kTimeout or kNetwork.
  Result<HttpReply> Send(const HttpRequest& request) EXCLUDES(mu_);

  // Ends the requests under way within about a second and fails every later
  // one at once (kCancelled), so that the agent stops in bounded time
  // whatever the services do. There is no way back.
  void Cancel() { cancelled_ = true; }

 private:
  void* Take() EXCLUDES(mu_);
  void GiveBack(void* handle) EXCLUDES(mu_);

  const std::chrono::milliseconds timeout_;
  const Proxy proxy_;
  std::atomic<bool> cancelled_ = false;
  Mutex mu_;
  std::vector<void*> idle_ GUARDED_BY(mu_);
};

// Percent-encodes every byte except A-Z, a-z, 0-9, "-", ".", "_" and "~",
// for query values, form values and path segments alike.
std::string UrlEscape(std::string_view text);

}  // namespace vigla
