#include "monitors/bambu/hms.h"

#include <fmt/format.h>

#include "base/num.h"

namespace vigla {
namespace {

constexpr std::string_view kIgnoredCode = "0500_0500_0001_0007";

}  // namespace

bool HmsCode::WorthReporting() const {
  const uint32_t severity = code >> 16;
  return (severity == 1 || severity == 2) && text != kIgnoredCode;
}

std::optional<HmsCode> ReadHms(const HmsEntry& entry) {
  const double attr = entry.attr.Num().value;
  const double code = entry.code.Num().value;
  if (attr == 0 && code == 0) return std::nullopt;
  HmsCode hms;
  hms.attr = static_cast<uint32_t>(IntegerPart(attr));
  hms.code = static_cast<uint32_t>(IntegerPart(code));
  hms.text =
      fmt::format("{:04X}_{:04X}_{:04X}_{:04X}", hms.attr >> 16, hms.attr & 0xFFFF, hms.code >> 16, hms.code & 0xFFFF);
  return hms;
}

std::string PrintErrorText(const BambuState& state) {
  const auto code = static_cast<uint32_t>(IntegerPart(state.print_error.Num().value));
  if (code == 0) return {};
  return fmt::format("Hata kodu {:04X}_{:04X}", code >> 16, code & 0xFFFF);
}

std::string ShowingWarning(const BambuState& state) {
  for (const HmsEntry& entry : state.hms) {
    std::optional<HmsCode> code = ReadHms(entry);
    if (code && code->WorthReporting()) return "HMS " + code->text;
  }
  return {};
}

}  // namespace vigla
