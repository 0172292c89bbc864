#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace vigla {

// The result points into the object, so it lasts only as long as that member stays there.
// std::less<> on the map lets the string_view be looked up without building a string.
const JsonValue* Member(const JsonObject& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &it->second;
}

// A member that is absent, of another kind or present but empty gives the same result; Member
// tells these apart.
std::string TextMember(const JsonObject& object, std::string_view name) {
  const JsonValue* v = Member(object, name);
  return v != nullptr && v->IsText() ? v->AsText() : std::string();
}

bool BoolMember(const JsonObject& object, std::string_view name) {
  const JsonValue* v = Member(object, name);
  return v != nullptr && v->IsBool() && v->AsBool();
}

const JsonObject* ObjectMember(const JsonObject& object, std::string_view name) {
  const JsonValue* v = Member(object, name);
  return v != nullptr && v->IsObject() ? &v->AsObject() : nullptr;
}

const JsonArray* ArrayMember(const JsonObject& object, std::string_view name) {
  const JsonValue* v = Member(object, name);
  return v != nullptr && v->IsArray() ? &v->AsArray() : nullptr;
}

namespace {

// Builds a JsonValue from nlohmann's SAX events, so that no intermediate
// nlohmann::json tree is made and the nesting depth can be bounded.
class Builder {
 public:
  using Json = nlohmann::json;

  explicit Builder(std::string_view text) : text_(text) {}

  bool null() { return Put(JsonValue()); }
  bool boolean(bool b) { return Put(JsonValue(b)); }
  bool number_integer(Json::number_integer_t i) { return Put(JsonValue(static_cast<double>(i))); }
  bool number_unsigned(Json::number_unsigned_t u) { return Put(JsonValue(static_cast<double>(u))); }
  bool number_float(Json::number_float_t d, const Json::string_t&) { return Put(JsonValue(d)); }
  bool string(Json::string_t& s) { return Put(JsonValue(std::move(s))); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(JsonValue(JsonObject())); }
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(JsonValue(JsonArray())); }
  bool end_array() { return Close(); }
  // position counts the bytes read, the offending one included. A person
  // mending a hand-edited file looks for a line and a column, and not every
  // error of nlohmann's names them (a number too large names none).
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    const std::string_view before = text_.substr(0, position > 0 ? std::min(position - 1, text_.size()) : 0);
    const size_t line_start = before.rfind('\n') + 1;  // 0 when on the first line
    error_ = "JSON çözülemedi (satır " + std::to_string(1 + std::count(before.begin(), before.end(), '\n')) +
             ", sütun " + std::to_string(before.size() - line_start + 1) + "): " + e.what();
    return false;
  }

  JsonValue& Root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // A value outside any container is the whole document; otherwise it goes into the innermost open
  // one.
  bool Put(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    JsonValue& top = *stack_.back();
    if (top.IsArray()) {
      top.AsArray().push_back(std::move(v));
    } else {
      // With a repeated name the last value wins: {"a":1,"a":2} keeps 2.
      top.AsObject().insert_or_assign(std::move(key_), std::move(v));
    }
    return true;
  }

  bool Open(JsonValue container) {
    // Checked before the push, so with 256 containers open the 257th is refused. This also limits
    // how deep AppendValue recurses on a parsed tree.
    if (static_cast<int>(stack_.size()) >= kMaxJsonDepth) {
      error_ = "JSON çok derin iç içe";
      return false;
    }
    JsonValue* slot;
    if (stack_.empty()) {
      root_ = std::move(container);
      slot = &root_;
    } else {
      JsonValue& top = *stack_.back();
      if (top.IsArray()) {
        top.AsArray().push_back(std::move(container));
        // The address is taken after the push, which may move the array's items. Earlier items of
        // this array are closed by now and no longer on the stack, so no pointer there is left
        // dangling.
        slot = &top.AsArray().back();
      } else {
        auto [it, inserted] = top.AsObject().insert_or_assign(std::move(key_), std::move(container));
        slot = &it->second;
      }
    }
    stack_.push_back(slot);
    return true;
  }

  bool Close() {
    stack_.pop_back();
    return true;
  }

  const std::string_view text_;
  JsonValue root_;
  // Open containers from the outermost to the innermost, as addresses inside root_. The builder
  // must therefore stay where it is while any container is open.
  std::vector<JsonValue*> stack_;
  std::string key_;
  std::string error_;
};

// depth < 0 writes compact JSON; otherwise each member and item goes on a
// line of its own, indented by two spaces per level below depth.
void AppendValue(std::string& out, const JsonValue& v, Status& status, int depth) {
  const bool indented = depth >= 0;
  auto open_line = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  switch (v.GetKind()) {
    case JsonValue::Kind::kNull:
      out += "null";
      break;
    case JsonValue::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      break;
    case JsonValue::Kind::kDouble: {
      Result<std::string> text = FormatJsonNumber(v.AsDouble());
      if (!text) {
        // The text in out stays cut off here; the callers return the status instead of it.
        status = text.error();
        return;
      }
      out += *text;
      break;
    }
    case JsonValue::Kind::kInteger:
      out += std::to_string(v.AsInteger());
      break;
    case JsonValue::Kind::kText:
      AppendJsonString(out, v.AsText());
      break;
    case JsonValue::Kind::kTime:
      AppendJsonString(out, FormatRfc3339(v.AsTime()));
      break;
    case JsonValue::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const JsonValue& item : v.AsArray()) {
        if (!first) out += ',';
        first = false;
        if (indented) open_line(depth + 1);
        AppendValue(out, item, status, indented ? depth + 1 : -1);
        if (!status.ok()) return;
      }
      // An empty container gets no line break, which keeps it as "[]".
      if (indented && !first) open_line(depth);
      out += ']';
      break;
    }
    case JsonValue::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [name, item] : v.AsObject()) {
        if (!first) out += ',';
        first = false;
        if (indented) open_line(depth + 1);
        AppendJsonString(out, name);
        out += indented ? ": " : ":";
        AppendValue(out, item, status, indented ? depth + 1 : -1);
        if (!status.ok()) return;
      }
      if (indented && !first) open_line(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

namespace {

Result<JsonValue> Parse(std::string_view text, bool whole) {
  // Most messages are valid already; only the others pay for a copy.
  std::string repaired;
  if (!IsValidUtf8(text)) repaired = ToValidUtf8(text);
  std::string_view valid = repaired.empty() ? text : std::string_view(repaired);
  Builder builder(valid);
  if (!nlohmann::json::sax_parse(valid, &builder, nlohmann::json::input_format_t::json, whole)) {
    return Error(ErrorCode::kInvalidArgument, builder.error().empty() ? "JSON çözülemedi" : builder.error());
  }
  return std::move(builder.Root());
}

}  // namespace

Result<JsonValue> ParseJson(std::string_view text) { return Parse(text, true); }

Result<JsonValue> ParseFirstJson(std::string_view text) { return Parse(text, false); }

Result<std::string> ToJson(const JsonValue& value) {
  std::string out;
  Status status;
  AppendValue(out, value, status, -1);
  if (!status.ok()) return status;
  return out;
}

Result<std::string> ToIndentedJson(const JsonValue& value) {
  std::string out;
  Status status;
  // Depth 0 puts the outermost members two spaces in and the closing bracket at the line's start.
  AppendValue(out, value, status, 0);
  if (!status.ok()) return status;
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string repaired;
  if (!IsValidUtf8(text)) repaired = ToValidUtf8(text);
  const std::string_view valid = repaired.empty() ? text : std::string_view(repaired);
  out += '"';
  // Bytes that need no escaping go out in runs: keys, names and times
  // rarely hold any that do.
  size_t run = 0;
  for (size_t i = 0; i < valid.size(); ++i) {
    // As a signed char, a UTF-8 byte from 0x80 up would be negative and wrongly count as a control
    // character below 0x20.
    const auto u = static_cast<unsigned char>(valid[i]);
    if (u >= 0x20 && u != '"' && u != '\\') continue;
    // run marks the first byte not yet written. In ab"c the quote at index 2 writes "ab" and sets
    // run to 3, and the append after the loop writes "c".
    out.append(valid.substr(run, i - run));
    run = i + 1;
    switch (u) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
    }
  }
  out.append(valid.substr(run));
  out += '"';
}

Result<std::string> FormatJsonNumber(double d) {
  if (!std::isfinite(d)) {
    return Error(ErrorCode::kInvalidArgument, "JSON'da gösterilemeyen sayı");
  }
  // Ample, because fixed notation is used only from 1e-6 up to 1e21. Its longest text is about 25
  // characters: a sign, "0.", five zeros and 17 digits.
  char buf[64];
  double magnitude = std::fabs(d);
  // Zero is excluded because it lies below 1e-6 and would otherwise come out as "0e+00".
  bool scientific = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, d, scientific ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, end);
  if (scientific) {
    // "1e-07" -> "1e-7", as JSON writers commonly shorten negative exponents.
    size_t n = text.size();
    // Two-digit exponents such as "1e-10" have no zero to drop, and in "1e-300" the 'e' is not
    // fourth from the end, so both stay as they are.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  return text;
}

std::string FormatRfc3339(JsonTime t) {
  using namespace std::chrono;
  // Plain arithmetic: gmtime and strftime take the C library's time-zone
  // and locale locks, and every event and seen key passes through here.
  constexpr int64_t kNanosPerSecond = 1000000000;
  constexpr int64_t kSecondsPerDay = 86400;
  const int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / kNanosPerSecond;
  int64_t frac = ns % kNanosPerSecond;
  // Division truncates toward zero, but a time before 1970 needs rounding down: -1 ns gives 0 s
  // and -1 ns, corrected here to -1 s and 999999999 ns. The day below is corrected in the same
  // way.
  if (frac < 0) {
    frac += kNanosPerSecond;
    secs -= 1;
  }
  int64_t day = secs / kSecondsPerDay;
  int64_t second_of_day = secs % kSecondsPerDay;
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    day -= 1;
  }
  const year_month_day date{sys_days(days(day))};
  // The longest text takes 30 characters: 19 up to the seconds, 10 for the point and fraction, and
  // the 'Z'.
  char buf[32];
  char* end = buf;
  // A nanosecond clock reaches from 1677 to 2262: years have four digits.
  auto put = [&end](int64_t value, int width) {
    // Digits are filled in from the right, which pads with zeros on the left; the value must not
    // be negative.
    for (int i = width - 1; i >= 0; --i, value /= 10) end[i] = static_cast<char>('0' + value % 10);
    end += width;
  };
  put(static_cast<int>(date.year()), 4);
  *end++ = '-';
  put(static_cast<unsigned>(date.month()), 2);
  *end++ = '-';
  put(static_cast<unsigned>(date.day()), 2);
  *end++ = 'T';
  put(second_of_day / 3600, 2);
  *end++ = ':';
  put(second_of_day / 60 % 60, 2);
  *end++ = ':';
  put(second_of_day % 60, 2);
  if (frac != 0) {
    *end++ = '.';
    // 120000000 is written as ".120000000" and cut to ".12". As frac is not zero, the trimming
    // stops at a digit before it reaches the point.
    put(frac, 9);
    while (end[-1] == '0') --end;
  }
  *end++ = 'Z';
  return std::string(buf, end);
}

namespace {

// Reads exactly `width` decimal digits at text[pos], advancing pos.
bool ReadDigits(std::string_view text, size_t& pos, size_t width, int64_t* value) {
  // On failure neither pos nor the value is changed.
  if (pos + width > text.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += width;
  *value = v;
  return true;
}

// A mismatch leaves pos alone, so ParseRfc3339 can try 'Z' first and then a sign at the same
// place.
bool Expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Result<JsonTime> ParseRfc3339(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return Error(ErrorCode::kInvalidArgument, "RFC 3339 zamanı değil: " + std::string(text)); };
  size_t pos = 0;
  int64_t y, mo, d, h, mi, s;
  if (!ReadDigits(text, pos, 4, &y) || !Expect(text, pos, '-') || !ReadDigits(text, pos, 2, &mo) ||
      !Expect(text, pos, '-') || !ReadDigits(text, pos, 2, &d) || !Expect(text, pos, 'T') ||
      !ReadDigits(text, pos, 2, &h) || !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, &mi) ||
      !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, &s)) {
    return bad();
  }
  int64_t frac_ns = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // A tenth digit is refused rather than rounded away.
      if (++digits > 9) return bad();
      frac_ns = frac_ns * 10 + (text[pos] - '0');
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales the fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight times,
    // giving 500000000.
    for (size_t i = digits; i < 9; ++i) frac_ns *= 10;
  }
  int64_t offset_minutes = 0;
  if (Expect(text, pos, 'Z')) {
    // UTC.
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int64_t oh, om;
    if (!ReadDigits(text, pos, 2, &oh) || !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, &om) || oh > 23 ||
        om > 59) {
      return bad();
    }
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();

  year_month_day date{year(static_cast<int>(y)), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Day 29 passes in February of leap years only. A leap second, written as 60, is refused.
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return bad();
  // The offset is how far local time is ahead of UTC, so it is subtracted: 15:00 at +03:00 becomes
  // 12:00 UTC.
  int64_t secs = static_cast<int64_t>(sys_days(date).time_since_epoch().count()) * 86400 + h * 3600 + mi * 60 + s -
                 offset_minutes * 60;
  // system_clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // This must come before the conversion below, whose multiplication to nanoseconds could
  // overflow. The one second taken off the limit leaves room for the fraction.
  if (secs > kLimit || secs < -kLimit) return bad();
  return JsonTime(duration_cast<JsonTime::duration>(seconds(secs) + nanoseconds(frac_ns)));
}

}  // namespace vigla
