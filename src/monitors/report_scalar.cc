/*
 * Keeps one loosely typed report value as a kind tag beside a number and a text, where only the
 * kind says which of the two counts. Setters leave the other field untouched, so readers check the
 * kind before they use either.
 */
#include "monitors/report_scalar.h"

#include <cmath>

namespace vigla {

namespace {

// A number or a literal as compact JSON, about.
constexpr size_t kOtherBytes = 8;

}  // namespace

Number ReportScalar::Num() const {
  switch (kind_) {
    case Kind::kNumber:
      return {number_, true};
    case Kind::kText:
      return ParseDecimal(TrimSpace(text_));
    default:
      return {};
  }
}

std::optional<double> ReportScalar::FiniteNumber() const {
  const Number n = Num();
  if (!n.ok || !std::isfinite(n.value)) return std::nullopt;
  return n.value;
}

void ReportScalar::SetNumber(double n) {
  kind_ = Kind::kNumber;
  number_ = n;
}

void ReportScalar::SetText(std::string_view t) {
  kind_ = Kind::kText;
  text_.assign(t);
}

void ReportScalar::SetOther() { kind_ = Kind::kOther; }

void ReportScalar::Set(const double* number, const std::string* text) {
  if (number != nullptr) {
    SetNumber(*number);
  } else if (text != nullptr) {
    SetText(*text);
  } else {
    SetOther();
  }
}

void ReportScalar::MergeFrom(const ReportScalar& other) {
  switch (other.kind_) {
    case Kind::kAbsent:
      return;
    case Kind::kText:
      SetText(other.text_);
      return;
    default:
      // The old text stays in place here, unread until a later SetText overwrites it.
      kind_ = other.kind_;
      number_ = other.number_;
  }
}

// The text "abc" counts 6; characters that JSON would escape count once.
size_t ReportScalar::Bytes() const { return kind_ == Kind::kText ? text_.size() + 3 : kOtherBytes; }

}  // namespace vigla
