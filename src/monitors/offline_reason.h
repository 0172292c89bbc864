#pragma once

#include <string>
#include <string_view>

namespace vigla {

// Why a printer is not connected and reporting, as the summary's
// "offlineReason" names it.
inline constexpr std::string_view kAccessCodeRefused = "access_code_refused";
inline constexpr std::string_view kTlsFailed = "tls_failed";
inline constexpr std::string_view kConnectionRefused = "connection_refused";
inline constexpr std::string_view kNoAnswer = "no_answer";
inline constexpr std::string_view kClosedByPrinter = "closed_by_printer";
// Connected, but nothing other than heart-beats came.
inline constexpr std::string_view kSilent = "silent";

// What the owner reads for a reason, in Turkish, with what to check; "" for
// "" (and for a name it does not know).
std::string_view OfflineReasonText(std::string_view reason);

// A monitor's current reason, "" while its printer is connected and
// reporting (or before the first attempt has ended). Each change is one log
// line, so that the log tells a refused access code from a dead address.
class OfflineReason {
 public:
  void Set(std::string_view reason, std::string_view printer_name);
  const std::string& Get() const { return reason_; }

 private:
  std::string reason_;
};

}  // namespace vigla
