#include "monitors/offline_reason.h"

#include "base/log.h"

namespace vigla {
namespace {

struct ReasonText {
  std::string_view reason;
  std::string_view text;
};

constexpr ReasonText kTexts[] = {
    {kAccessCodeRefused, "Erişim kodu reddedildi — yazıcının LAN erişim kodunu kontrol edin"},
    {kTlsFailed, "Güvenli bağlantı (TLS) kurulamadı — adresin bu yazıcıya ait olduğunu kontrol edin"},
    {kConnectionRefused, "Yazıcı bağlantıyı reddetti — adresi ve yazıcının yerel ağ (LAN) erişimini kontrol edin"},
    {kNoAnswer, "Yanıt yok — yazıcı kapalı olabilir ya da adresi değişmiş olabilir"},
    {kClosedByPrinter, "Yazıcı bağlantıyı kapattı — yazıcıyı yeniden başlatmayı deneyin"},
    {kSilent, "Bağlı ama durum bildirmiyor — seri numarasını kontrol edin, yazıcıyı yeniden başlatmayı deneyin"},
};

}  // namespace

std::string_view OfflineReasonText(std::string_view reason) {
  for (const ReasonText& entry : kTexts) {
    if (entry.reason == reason) return entry.text;
  }
  return {};
}

void OfflineReason::Set(std::string_view reason, std::string_view printer_name) {
  if (reason == reason_) return;
  reason_ = reason;
  if (reason_.empty()) {
    Logf("Yazıcı yeniden durum bildiriyor: %s", printer_name);
  } else {
    Logf("Yazıcıya bağlanılamıyor (%s): %s", printer_name, OfflineReasonText(reason_));
  }
}

}  // namespace vigla
