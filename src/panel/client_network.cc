#include "panel/client_network.h"

#include "base/asio.h"

namespace vigla {

std::string ClientNetwork(const std::string& address) {
  boost::system::error_code ec;
  asio::ip::address parsed = asio::ip::make_address(address, ec);
  if (ec) return address;
  if (parsed.is_v6() && parsed.to_v6().is_v4_mapped()) {
    parsed = asio::ip::make_address_v4(asio::ip::v4_mapped, parsed.to_v6());
  }
  if (parsed.is_v4()) {
    asio::ip::address_v4::bytes_type bytes = parsed.to_v4().to_bytes();
    bytes[3] = 0;
    return asio::ip::address_v4(bytes).to_string() + "/24";
  }
  asio::ip::address_v6::bytes_type bytes = parsed.to_v6().to_bytes();
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

bool IsMachineItself(const std::string& address) { return address == "127.0.0.1" || address == "::1"; }

}  // namespace vigla
