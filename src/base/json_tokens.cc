#include "base/json_tokens.h"

#include <charconv>
#include <cstdlib>

#include "base/utf8.h"

namespace vigla {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

JsonTokens::JsonTokens(std::string_view text, std::string& scratch) : text_(text), scratch_(scratch) {
  // nlohmann/json passes over a whole byte order mark and refuses a part
  // of one.
  if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
}

JsonTokens::Kind JsonTokens::Next() {
  while (at_ < text_.size()) {
    const char c = text_[at_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++at_;
  }
  // nlohmann/json takes a NUL byte outside a string for the end of the
  // text, and whatever follows it for nothing.
  if (at_ == text_.size() || text_[at_] == '\0') return Kind::kEnd;
  switch (text_[at_]) {
    case '{':
      ++at_;
      return Kind::kBeginObject;
    case '}':
      ++at_;
      return Kind::kEndObject;
    case '[':
      ++at_;
      return Kind::kBeginArray;
    case ']':
      ++at_;
      return Kind::kEndArray;
    case ':':
      ++at_;
      return Kind::kColon;
    case ',':
      ++at_;
      return Kind::kComma;
    case 't':
      return Literal("true", Kind::kTrue);
    case 'f':
      return Literal("false", Kind::kFalse);
    case 'n':
      return Literal("null", Kind::kNull);
    case '"':
      return String();
    default:
      return Number();
  }
}

JsonTokens::Kind JsonTokens::Literal(std::string_view word, Kind kind) {
  if (text_.substr(at_, word.size()) != word) return Kind::kError;
  at_ += word.size();
  return kind;
}

int32_t JsonTokens::HexQuad() {
  if (text_.size() - at_ < 4) return -1;
  int32_t cp = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text_[at_++];
    int digit;
    if (IsDigit(c)) {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    cp = cp * 16 + digit;
  }
  return cp;
}

JsonTokens::Kind JsonTokens::String() {
  scratch_.clear();
  ++at_;  // the opening quote
  for (;;) {
    // The plain bytes up to the next quote, escape or control byte, at once.
    size_t run = at_;
    while (run < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[run]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++run;
    }
    scratch_.append(text_.substr(at_, run - at_));
    at_ = run;
    if (at_ == text_.size()) return Kind::kError;
    const char c = text_[at_++];
    if (c == '"') return Kind::kString;
    if (c != '\\') return Kind::kError;  // a control byte
    if (at_ == text_.size()) return Kind::kError;
    switch (text_[at_++]) {
      case '"':
        scratch_ += '"';
        break;
      case '\\':
        scratch_ += '\\';
        break;
      case '/':
        scratch_ += '/';
        break;
      case 'b':
        scratch_ += '\b';
        break;
      case 'f':
        scratch_ += '\f';
        break;
      case 'n':
        scratch_ += '\n';
        break;
      case 'r':
        scratch_ += '\r';
        break;
      case 't':
        scratch_ += '\t';
        break;
      case 'u': {
        int32_t cp = HexQuad();
        if (cp < 0) return Kind::kError;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate takes the low one that must follow.
          if (text_.substr(at_, 2) != "\\u") return Kind::kError;
          at_ += 2;
          const int32_t low = HexQuad();
          if (low < 0xDC00 || low > 0xDFFF) return Kind::kError;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return Kind::kError;
        }
        AppendUtf8(scratch_, static_cast<char32_t>(cp));
        break;
      }
      default:
        return Kind::kError;
    }
  }
}

JsonTokens::Kind JsonTokens::Number() {
  const size_t start = at_;
  auto digits = [&] {
    const size_t first = at_;
    while (at_ < text_.size() && IsDigit(text_[at_])) ++at_;
    return at_ > first;
  };
  const bool negative = text_[at_] == '-';
  if (negative) ++at_;
  if (at_ == text_.size() || !IsDigit(text_[at_])) return Kind::kError;
  // A leading zero stands alone: what follows it is the next token.
  if (text_[at_] == '0') {
    ++at_;
  } else {
    digits();
  }
  bool integral = true;
  if (at_ < text_.size() && text_[at_] == '.') {
    ++at_;
    if (!digits()) return Kind::kError;
    integral = false;
  }
  if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
    ++at_;
    if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
    if (!digits()) return Kind::kError;
    integral = false;
  }
  scratch_.assign(text_.substr(start, at_ - start));
  const char* first = scratch_.data();
  const char* last = first + scratch_.size();
  if (integral) {
    // An integer too large for its type is read as a floating-point number.
    if (negative) {
      if (auto [end, error] = std::from_chars(first, last, integer_); error == std::errc() && end == last) {
        return Kind::kInteger;
      }
    } else if (auto [end, error] = std::from_chars(first, last, unsigned_); error == std::errc() && end == last) {
      return Kind::kUnsigned;
    }
  }
  // strtod, as nlohmann/json reads numbers: the agent keeps the C locale.
  float_ = std::strtod(scratch_.c_str(), nullptr);
  return Kind::kFloat;
}

}  // namespace vigla
