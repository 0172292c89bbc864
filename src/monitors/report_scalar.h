#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/num.h"

namespace vigla {

// A member read as a text or a number, as the printer sent it. Anything
// else in its place (null, a boolean, something nested) reads as neither:
// no number and the empty text. Absent means the message did not mention
// it.
class ReportScalar {
 public:
  enum class Kind : unsigned char { kAbsent, kOther, kNumber, kText };

  Kind GetKind() const { return kind_; }
  bool Present() const { return kind_ != Kind::kAbsent; }
  // A number as it is, a text (trimmed) parsed as a decimal number; 0 with
  // ok false for anything else, as num() reads a dynamic value.
  Number Num() const;
  // The number when there is one and it is finite: what the panel may show.
  std::optional<double> FiniteNumber() const;
  // The text; empty for anything else.
  std::string_view Text() const { return kind_ == Kind::kText ? std::string_view(text_) : std::string_view(); }

  void SetNumber(double n);
  void SetText(std::string_view t);  // reuses the text's buffer
  void SetOther();
  // A value as a JSON reader meets it: a number, a text, or neither.
  void Set(const double* number, const std::string* text);
  void Clear() { kind_ = Kind::kAbsent; }
  // Takes the other's value when it has one.
  void MergeFrom(const ReportScalar& other);
  // About its size as compact JSON.
  size_t Bytes() const;

 private:
  Kind kind_ = Kind::kAbsent;
  double number_ = 0;
  std::string text_;
};

}  // namespace vigla
