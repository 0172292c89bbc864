#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace vigla {

struct PanelReply {
  long status = 0;                             // 0: no reply at all
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  JsonObject Json() const;  // the body's object; empty when it is none
};

// The marker header that every POST to the panel carries, as "Name: value".
std::string MarkerHeader();

// A panel client for tests over real HTTP (libcurl, no proxy). It keeps the
// session cookie that it is given, as a browser would.
class PanelClient {
 public:
  // base: "http://host:port". source: the local address to connect from, so
  // that one test can act as clients of several addresses; "" lets the
  // system choose.
  explicit PanelClient(std::string base, std::string source = "");

  PanelReply Call(const std::string& method, const std::string& path, std::vector<std::string> headers = {},
                  const std::string& body = "");
  PanelReply Post(const std::string& path, const JsonObject& body, std::vector<std::string> headers = {MarkerHeader()});

  // Keeps the session cookie that a successful setup or login set.
  void KeepCookie(const PanelReply& reply);
  void SetCookie(std::string token) { cookie_ = std::move(token); }

 private:
  const std::string base_;
  const std::string source_;
  std::string cookie_;
};

}  // namespace vigla
