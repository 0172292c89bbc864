#include "panel/http_util.h"

namespace vigla {

Result<std::string> JsonReplyText(Result<std::string> json) {
  if (json) json->push_back('\n');
  return json;
}

PanelResponse WriteJson(const PanelRequest& request, http::status status, const JsonValue& value) {
  return WriteSharedJSON(request, status, std::make_shared<const Result<std::string>>(JsonReplyText(ToJson(value))));
}

PanelResponse WriteSharedJSON(const PanelRequest& request, http::status status, const SharedBuilds::Output& text) {
  PanelResponse response(status, request.version());
  response.set(http::field::content_type, "application/json; charset=utf-8");
  if (*text) {
    // Shares the text's ownership, so the reply keeps it alive while it is written.
    response.body() = std::shared_ptr<const std::string>(text, &text->value());
  } else {
    response.result(http::status::internal_server_error);
    response.body() = std::make_shared<const std::string>("{\"error\":\"internal\"}\n");
  }
  response.prepare_payload();
  return response;
}

PanelResponse PlainError(const PanelRequest& request, http::status status, std::string_view text) {
  PanelResponse response(status, request.version());
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::make_shared<const std::string>(std::string(text) + "\n");
  response.prepare_payload();
  return response;
}

JsonObject ReadBody(const PanelRequest& request) {
  const std::string& body = request.body();
  if (body.empty() || body.size() > kMaxJsonBody) return {};
  Result<JsonValue> value = ParseFirstJson(body);
  if (!value || !value->IsObject()) return {};
  return std::move(value->AsObject());
}

std::string BodyText(const JsonObject& body, std::string_view name) { return TextMember(body, name); }

std::optional<std::string> SplitHost(std::string_view host_port) {
  if (!host_port.empty() && host_port.front() == '[') {
    size_t close = host_port.find(']');
    if (close == std::string_view::npos || close + 1 >= host_port.size() || host_port[close + 1] != ':') {
      return std::nullopt;
    }
    return std::string(host_port.substr(1, close - 1));
  }
  size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos || host_port.find(':') != colon) return std::nullopt;
  return std::string(host_port.substr(0, colon));
}

std::optional<std::string> FindCookie(const PanelRequest& request, std::string_view name) {
  auto [first, last] = request.equal_range(http::field::cookie);
  for (auto field = first; field != last; ++field) {
    std::string_view rest(field->value().data(), field->value().size());
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

size_t CodePoints(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace vigla
