#pragma once

// The calls a JSON SAX parser makes, written down one by one, so that
// SaxParseJson can be held against nlohmann/json's sax_parse, the parser it
// stands in for, on the same text (the tests and the json_tokens fuzz
// target).

#include <fmt/format.h>
#include <bit>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_tokens.h"

namespace vigla {

struct SaxRecord {
  using Json = nlohmann::json;

  bool ok = false;
  std::vector<std::string> calls;

  bool operator==(const SaxRecord&) const = default;
  friend void PrintTo(const SaxRecord& record, std::ostream* out) {
    *out << (record.ok ? "accepted:" : "refused:");
    for (const std::string& call : record.calls) *out << " [" << call << "]";
  }

  // Refuses nesting beyond kMaxJsonDepth, as the monitors' readers do.
  int depth = 0;

  bool null() { return Call("null"); }
  bool boolean(bool b) { return Call(b ? "true" : "false"); }
  bool number_integer(Json::number_integer_t i) { return Call(fmt::format("integer {}", i)); }
  bool number_unsigned(Json::number_unsigned_t u) { return Call(fmt::format("unsigned {}", u)); }
  bool number_float(Json::number_float_t d, const Json::string_t&) {
    return Call(fmt::format("float {:016x}", std::bit_cast<uint64_t>(d)));
  }
  bool string(Json::string_t& s) { return Call("string " + s); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t size) { return Call(fmt::format("object {}", size)) && ++depth <= kMaxJsonDepth; }
  bool start_array(std::size_t size) { return Call(fmt::format("array {}", size)) && ++depth <= kMaxJsonDepth; }
  bool end_object() {
    --depth;
    return Call("end object");
  }
  bool end_array() {
    --depth;
    return Call("end array");
  }
  bool key(Json::string_t& name) { return Call("key " + name); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool Call(std::string call) {
    calls.push_back(std::move(call));
    return true;
  }
};

inline SaxRecord RecordNlohmann(std::string_view text) {
  SaxRecord record;
  record.ok = nlohmann::json::sax_parse(text, &record, nlohmann::json::input_format_t::json, /*strict=*/true);
  record.depth = 0;
  return record;
}

inline SaxRecord RecordSaxParseJson(std::string_view text) {
  SaxRecord record;
  std::string scratch;
  record.ok = SaxParseJson(text, record, scratch);
  record.depth = 0;
  return record;
}

}  // namespace vigla
