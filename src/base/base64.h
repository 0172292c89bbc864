#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vigla {

// Base64 in the standard alphabet with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Base64 in the URL-safe alphabet ("-" and "_") without padding, for tokens
// that travel in cookies and addresses.
std::string Base64UrlEncode(std::string_view bytes);
// Strict decoding: whole groups of four, padding only at the end, no white
// space. Anything else is not Base64 and gives nothing.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace vigla
