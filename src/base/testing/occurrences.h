#pragma once

#include <string_view>

namespace vigla::testing {

// How often what appears in text, overlapping appearances included: how the
// tests count the lines of a log or a configuration that name something.
inline int Occurrences(std::string_view text, std::string_view what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace vigla::testing
