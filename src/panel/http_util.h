#pragma once

#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/shared_builds.h"

namespace vigla {

namespace http = boost::beast::http;

// A reply body that replies share instead of copying: every request that one
// status build answers is sent the same serialised text, and the page is
// sent from the one copy compiled in.
struct SharedTextBody {
  using value_type = std::shared_ptr<const std::string>;

  static uint64_t size(const value_type& body) { return body ? body->size() : 0; }

  // Beast's BodyWriter: its names are the library's.
  class writer {  // NOLINT(readability-identifier-naming)
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool IsRequest, class Fields>
    writer(const http::header<IsRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(boost::system::error_code& ec) { ec = {}; }  // NOLINT(readability-identifier-naming)
    // NOLINTNEXTLINE(readability-identifier-naming)
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
      ec = {};
      if (!body_ || body_->empty()) return boost::none;
      return {{const_buffers_type(body_->data(), body_->size()), false}};
    }

   private:
    const value_type& body_;
  };
};

using PanelRequest = http::request<http::string_body>;
using PanelResponse = http::response<SharedTextBody>;

// The largest body ReadBody looks at; a longer body reads as an empty object.
inline constexpr size_t kMaxJsonBody = 65536;

// The text of a JSON reply: compact JSON with members in byte order of
// their names (as ToJson writes it), then a newline.
Result<std::string> JsonReplyText(Result<std::string> json);
// A JSON reply with the value as that text.
PanelResponse WriteJson(const PanelRequest& request, http::status status, const JsonValue& value);
// A JSON reply with a text that JsonReplyText made, shared with other
// replies. A text that could not be made gives a 500 reply, never a 200 with
// a broken body.
PanelResponse WriteSharedJSON(const PanelRequest& request, http::status status, const SharedBuilds::Output& text);
// The standard plain-text error reply ("Forbidden", "404 page not found").
PanelResponse PlainError(const PanelRequest& request, http::status status, std::string_view text);

// The request body as a JSON object; empty when the body is empty, too long,
// not JSON or not an object. Text after the first JSON value is ignored.
JsonObject ReadBody(const PanelRequest& request);
// A member of a body read by ReadBody: the empty text unless it is a string.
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
