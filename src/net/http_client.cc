/*
 * Sends HTTP requests through pooled libcurl easy handles. Send takes an idle handle or makes a
 * new one, sets its options afresh, runs the transfer on the calling thread and gives the handle
 * back whether it worked or not. Cancellation is an atomic flag, read before a request starts and
 * then polled by curl's progress callback.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <mutex>

namespace vigla {
namespace {

constexpr size_t kMaxIdleHandles = 8;

void InitCurlOnce() {
  static std::once_flag once;
  // curl_global_init acts on the whole process, so clients built at the same time on several
  // threads must share one call.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  // Any other count would make curl fail the transfer with a write error.
  return size * count;
}

// libcurl calls it at least once a second, also while waiting for a reply.
int AbortWhenCancelled(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool Add(const std::string& line) {
    // A failed append returns null and leaves the old list intact, so list is replaced only on
    // success and the destructor still frees it.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

HttpClient::HttpClient(std::chrono::milliseconds timeout, Proxy proxy) : timeout_(timeout), proxy_(proxy) {
  InitCurlOnce();
}

HttpClient::~HttpClient() {
  MutexLock lock(mu_);
  // A handle still in use by Send is not in this list, so no request may be running by now.
  for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

void* HttpClient::Take() {
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      void* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

// Must come after the last use of the handle: the reset also drops its pointers to Send's local
// buffers, and another thread may take it at once.
void HttpClient::GiveBack(void* handle) {
  // Options go, open connections and cached TLS sessions stay.
  curl_easy_reset(static_cast<CURL*>(handle));
  {
    MutexLock lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

Result<HttpReply> HttpClient::Send(const HttpRequest& request) {
  if (cancelled_) return Error(ErrorCode::kCancelled, "istek iptal edildi: ajan duruyor");
  CURL* curl = static_cast<CURL*>(Take());
  if (curl == nullptr) return Error(ErrorCode::kInternal, "HTTP istemcisi kurulamadı");

  HeaderList headers;
  bool ok = true;
  for (const std::string& line : request.headers) ok = ok && headers.Add(line);
  // Without this, curl waits for a "100 Continue" before sending larger bodies.
  ok = ok && headers.Add("Expect:");
  HttpReply reply;
  char error_text[CURL_ERROR_SIZE] = {};
  if (ok) {
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The star matches every host, which overrides proxy variables in the environment.
    if (proxy_ == Proxy::kNone) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenCancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancelled_);
    if (request.body) {
      // curl keeps this pointer without copying, so the body must outlive the transfer; the
      // explicit size lets it hold zero bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    } else if (request.method != "GET") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
    // POSTFIELDS already makes the request a POST; this only swaps the method word, as for PATCH.
    if (request.method != "GET" && request.method != "POST") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
  CURLcode code = ok ? curl_easy_perform(curl) : CURLE_OUT_OF_MEMORY;
  if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  GiveBack(curl);

  if (code == CURLE_OK) return reply;
  // error_text is a local buffer, so it is still readable after the handle went back; when curl
  // left it empty, the generic text for the code is used.
  std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  if (code == CURLE_ABORTED_BY_CALLBACK) return Error(ErrorCode::kCancelled, "istek iptal edildi: ajan duruyor");
  if (code == CURLE_OPERATION_TIMEDOUT) return Error(ErrorCode::kTimeout, "istek zaman aşımına uğradı: " + detail);
  return Error(ErrorCode::kNetwork, "istek tamamlanamadı: " + detail);
}

std::string UrlEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, so that bytes above 127 shift without a sign: 0xC3 splits into 12 and 3, hence
    // %C3.
    unsigned char b = static_cast<unsigned char>(c);
    bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
                 b == '_' || b == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace vigla
