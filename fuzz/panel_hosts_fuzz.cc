// What a panel client writes as its Host and what its address is: the Host
// check and the network of an address read anything without harm, and pass
// nothing but addresses and the machine's names.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "panel/client_network.h"
#include "panel/host_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigla;
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)ClientNetwork(input);
  (void)IsMachineItself(input);
  static const PanelHostNames kNames("pi-farm", {"lan"});
  if (kNames.Allows(input, {})) {
    std::string bare = input;
    if (bare.size() > 1 && bare.back() == '.') bare.pop_back();
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    boost::system::error_code ec;
    asio::ip::make_address(bare, ec);
    const bool named = bare == "localhost" || bare == "pi-farm" || bare == "pi-farm.local" || bare == "pi-farm.lan";
    if (ec && !named) std::abort();
  }
  return 0;
}
