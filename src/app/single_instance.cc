#include "app/single_instance.h"

#include <chrono>
#include <string>

#include "net/http_client.h"
#include "net/panel_url.h"
#include "net/socket.h"
#include "panel/request_marker.h"

namespace vigla {

bool AlreadyRunning(const SettingsValues& settings, const Clock& clock) {
  if (settings.panel_port <= 0 || settings.panel_port > 65535) return false;
  const SteadyTime deadline = clock.Now() + std::chrono::milliseconds(500);
  return DialTcp(std::string(PanelLoopbackHost(settings.panel_host)), static_cast<uint16_t>(settings.panel_port), clock,
                 deadline)
      .has_value();
}

bool RequestShow(const SettingsValues& settings) {
  if (PanelRequiresPassword(settings.panel_host)) return false;
  HttpClient http(std::chrono::seconds(3), HttpClient::Proxy::kNone);
  Result<HttpReply> reply =
      http.Send({"POST",
                 PanelUrl(PanelLoopbackHost(settings.panel_host), settings.panel_port, "/api/show"),
                 {std::string(kRequestMarkerHeader) + ": " + kRequestMarkerValue},
                 std::nullopt});
  return reply && reply->status == 200;
}

}  // namespace vigla
