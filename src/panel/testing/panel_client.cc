/*
 * Sends each HTTP request over a fresh libcurl handle and gathers status, headers and body into a
 * PanelReply. A transport failure is recorded as a failed gtest expectation, and the reply is
 * still returned with whatever arrived. The session token is the one thing carried from call to
 * call: KeepCookie reads it from a reply, and Call then sends it along. A test therefore logs in,
 * hands that reply to KeepCookie, and goes on to the routes that need a session.
 */
#include "panel/testing/panel_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "panel/request_marker.h"

namespace vigla {
namespace {

// libcurl may deliver a body in several pieces, so each is appended. Returning a count other than
// the one received would make it abort the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Runs once per header line. The status line and the blank end line hold no colon, so they are
// skipped but still reported as consumed. A repeated name keeps its last value.
size_t KeepHeader(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // For a value of nothing but line breaks the search gives npos, and npos + 1 wraps to 0, so
    // the whole value is erased.
    value.erase(value.find_last_not_of("\r\n") + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * count;
}

}  // namespace

JsonObject PanelReply::Json() const {
  Result<JsonValue> parsed = ParseJson(body);
  return parsed && parsed->IsObject() ? parsed->AsObject() : JsonObject{};
}

std::string MarkerHeader() { return std::string(kRequestMarkerHeader) + ": " + kRequestMarkerValue; }

PanelClient::PanelClient(std::string base, std::string source) : base_(std::move(base)), source_(std::move(source)) {}

PanelReply PanelClient::Call(const std::string& method, const std::string& path, std::vector<std::string> headers,
                             const std::string& body) {
  PanelReply reply;
  CURL* curl = curl_easy_init();
  const std::string url = base_ + path;
  // The "host!" prefix makes libcurl read the rest as an address or host name, not as the name of
  // a network interface.
  const std::string interface = "host!" + source_;
  curl_slist* list = nullptr;
  if (!cookie_.empty()) headers.push_back("Cookie: vigla_session=" + cookie_);
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    // libcurl keeps this pointer without copying, so the body must live until the transfer ends.
    // The explicit size allows zero bytes inside it.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (!source_.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, interface.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // Generous: the server may be a sanitizer build on a busy machine.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // "*" matches all hosts, so proxy variables in the environment have no effect.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, KeepHeader);
  const CURLcode done = curl_easy_perform(curl);
  EXPECT_EQ(done, CURLE_OK) << method << " " << url << ": " << curl_easy_strerror(done);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

PanelReply PanelClient::Post(const std::string& path, const JsonObject& body, std::vector<std::string> headers) {
  return Call("POST", path, std::move(headers), ToJson(JsonValue(body)).value());
}

void PanelClient::KeepCookie(const PanelReply& reply) {
  auto cookie = reply.headers.find("set-cookie");
  // "vigla_session=abc; Path=/" stores "abc". Without a match the token held so far stays.
  if (cookie != reply.headers.end()) RE2::PartialMatch(cookie->second, "vigla_session=([^;]+)", &cookie_);
}

}  // namespace vigla
