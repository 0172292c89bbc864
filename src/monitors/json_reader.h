#pragma once

// What the monitors' readers of printer messages share: the events of
// SaxParseJson, turned into the few a reader that keeps only what it reads
// needs.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_tokens.h"
#include "base/utf8.h"

namespace vigla {

// Gives a reader (derived from it) a value as a number, a text or neither
// (scalar), the start of an object or a list (open) and its end (close),
// and a member's name (aim). What the reader skips, from the start of an
// object or a list it opens, is passed over to its end, however deep,
// without reaching it. Nesting deeper than kMaxJsonDepth fails the text.
template <typename Reader>
class JsonEvents {
 public:
  bool null() { return value(nullptr, nullptr); }
  bool boolean(bool) { return value(nullptr, nullptr); }
  bool number_integer(int64_t i) {
    const double d = static_cast<double>(i);
    return value(&d, nullptr);
  }
  bool number_unsigned(uint64_t u) {
    const double d = static_cast<double>(u);
    return value(&d, nullptr);
  }
  bool number_float(double d, const std::string&) { return value(&d, nullptr); }
  bool string(std::string& s) { return value(nullptr, &s); }
  bool start_object(std::size_t) { return Open(true); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(std::string& name) {
    if (skip_ == 0) Self().Aim(name);
    return true;
  }

 protected:
  // Skips what is being opened, to its end.
  bool Skip() {
    skip_ = 1;
    return true;
  }

 private:
  Reader& Self() { return static_cast<Reader&>(*this); }

  bool value(const double* d, const std::string* s) {
    if (skip_ == 0) Self().Scalar(d, s);
    return true;
  }

  bool Open(bool object) {
    if (++depth_ > kMaxJsonDepth) return false;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    return Self().Open(object);
  }

  bool Close() {
    --depth_;
    if (skip_ > 0) {
      --skip_;
    } else {
      Self().Close();
    }
    return true;
  }

  int depth_ = 0;
  int skip_ = 0;  // depth inside what is skipped
};

// Runs the reader over one whole JSON text; false when it is not JSON or
// the reader refused it. Bytes that are not UTF-8 inside texts read as
// U+FFFD, as ParseJson reads them.
template <typename Reader>
bool ReadJson(std::string_view text, Reader& reader) {
  // Most messages are valid already; only the others pay for a copy.
  std::string repaired;
  if (!IsValidUtf8(text)) repaired = ToValidUtf8(text);
  const std::string_view valid = repaired.empty() ? text : std::string_view(repaired);
  // The strings of every message of this thread pass through one buffer.
  thread_local std::string scratch;
  return SaxParseJson(valid, reader, scratch);
}

}  // namespace vigla
