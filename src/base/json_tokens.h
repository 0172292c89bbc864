#pragma once

#include <bitset>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vigla {

// The tokens of one JSON text (RFC 8259), one after another, read as
// nlohmann/json's parser reads them: a byte order mark at the start is
// passed over, a NUL byte outside a string ends the text, an integer that
// fits int64 (with a sign) or uint64 (without) stays one, any other number
// is read by strtod. The text must be valid
// UTF-8 (ToValidUtf8), so that strings need no check of their bytes.
class JsonTokens {
 public:
  enum class Kind {
    kEnd,
    kError,
    kBeginObject,
    kEndObject,
    kBeginArray,
    kEndArray,
    kColon,
    kComma,
    kTrue,
    kFalse,
    kNull,
    kString,
    kInteger,
    kUnsigned,
    kFloat,
  };

  // `scratch` holds each string's or number's text; reusing one across
  // texts keeps its room.
  JsonTokens(std::string_view text, std::string& scratch);

  Kind Next();

  // The last kString with its escapes decoded, or the last number as it
  // stands in the text.
  std::string& Text() { return scratch_; }
  int64_t Integer() const { return integer_; }
  uint64_t Unsigned() const { return unsigned_; }
  double Float() const { return float_; }

 private:
  Kind Literal(std::string_view word, Kind kind);
  Kind String();
  Kind Number();
  // The code point of the four hex digits after "\u"; -1 when they are not.
  int32_t HexQuad();

  const std::string_view text_;
  size_t at_ = 0;
  std::string& scratch_;
  int64_t integer_ = 0;
  uint64_t unsigned_ = 0;
  double float_ = 0;
};

// Reads one JSON text and hands its parts to `sax` as nlohmann/json's
// sax_parse does (the same calls in the same order, the same texts
// accepted), without a heap allocation once `scratch` has grown to the
// longest string: start_object and start_array (with size -1), key, string,
// null, boolean, number_integer, number_unsigned, number_float (finite
// only), end_object and end_array, each returning false to stop. False
// when the text is not JSON or `sax` stopped. Nesting deeper than
// kMaxJsonDepth fails the text. The text must be valid UTF-8.
template <typename Sax>
bool SaxParseJson(std::string_view text, Sax& sax, std::string& scratch) {
  using Kind = JsonTokens::Kind;
  constexpr size_t kUnknownSize = static_cast<size_t>(-1);
  constexpr size_t kMaxDepth = kMaxJsonDepth;
  JsonTokens tokens(text, scratch);
  std::bitset<kMaxDepth> in_array;
  size_t depth = 0;
  // A member's name and its colon; false when they are not there.
  auto key = [&] { return tokens.Next() == Kind::kString && sax.key(tokens.Text()) && tokens.Next() == Kind::kColon; };
  Kind token = tokens.Next();
  for (;;) {
    // A value starts here.
    switch (token) {
      case Kind::kBeginObject:
        if (!sax.start_object(kUnknownSize)) return false;
        token = tokens.Next();
        if (token == Kind::kEndObject) {
          if (!sax.end_object()) return false;
          break;
        }
        if (depth == kMaxDepth || token != Kind::kString || !sax.key(tokens.Text()) || tokens.Next() != Kind::kColon) {
          return false;
        }
        in_array[depth++] = false;
        token = tokens.Next();
        continue;
      case Kind::kBeginArray:
        if (!sax.start_array(kUnknownSize)) return false;
        token = tokens.Next();
        if (token == Kind::kEndArray) {
          if (!sax.end_array()) return false;
          break;
        }
        if (depth == kMaxDepth) return false;
        in_array[depth++] = true;
        continue;
      case Kind::kNull:
        if (!sax.null()) return false;
        break;
      case Kind::kTrue:
      case Kind::kFalse:
        if (!sax.boolean(token == Kind::kTrue)) return false;
        break;
      case Kind::kString:
        if (!sax.string(tokens.Text())) return false;
        break;
      case Kind::kInteger:
        if (!sax.number_integer(tokens.Integer())) return false;
        break;
      case Kind::kUnsigned:
        if (!sax.number_unsigned(tokens.Unsigned())) return false;
        break;
      case Kind::kFloat:
        if (!std::isfinite(tokens.Float()) || !sax.number_float(tokens.Float(), tokens.Text())) return false;
        break;
      default:
        return false;
    }
    // A value ended: the next one, or the ends of what it completes.
    for (;;) {
      if (depth == 0) return tokens.Next() == Kind::kEnd;
      token = tokens.Next();
      if (token == Kind::kComma) {
        if (!in_array[depth - 1] && !key()) return false;
        token = tokens.Next();
        break;
      }
      if (token != (in_array[depth - 1] ? Kind::kEndArray : Kind::kEndObject)) return false;
      if (!(in_array[depth - 1] ? sax.end_array() : sax.end_object())) return false;
      --depth;
    }
  }
}

}  // namespace vigla
