#pragma once

#include <boost/beast/http.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vigla {

namespace http = boost::beast::http;
using PanelRequest = http::request<http::string_body>;
using PanelResponse = http::response<http::string_body>;

// The largest body readBody looks at; a longer body reads as an empty object.
inline constexpr size_t kMaxJsonBody = 65536;

// A JSON reply: members in byte order of their names, then a newline.
PanelResponse writeJSON(const PanelRequest& request, http::status status, const JsonValue& value);
// The standard plain-text error reply ("Forbidden", "404 page not found").
PanelResponse PlainError(const PanelRequest& request, http::status status, std::string_view text);

// The request body as a JSON object; empty when the body is empty, too long,
// not JSON or not an object. Text after the first JSON value is ignored.
JsonObject readBody(const PanelRequest& request);
// A member of a body read by readBody: the empty text unless it is a string.
std::string BodyText(const JsonObject& body, std::string_view name);

// The host part of "host:port" or "[v6]:port"; nullopt when it has no port
// part or is otherwise not of that form.
std::optional<std::string> SplitHost(std::string_view host_port);

// The value of the first cookie with this name in the request's Cookie headers.
std::optional<std::string> FindCookie(const PanelRequest& request, std::string_view name);

// Number of Unicode code points in a UTF-8 text.
size_t CodePoints(std::string_view text);

// Compares two texts in time that depends only on their lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace vigla
