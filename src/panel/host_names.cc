#include "panel/host_names.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <sstream>

#include "base/asio.h"
#include "base/files.h"

namespace vigla {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IpLiteral(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

}  // namespace

PanelHostNames PanelHostNames::OfMachine() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  std::vector<std::string> domains;
  std::istringstream resolv(ReadFile("/etc/resolv.conf", 65536).value_or(""));
  for (std::string line; std::getline(resolv, line);) {
    std::istringstream words(line);
    std::string keyword;
    words >> keyword;
    if (keyword != "domain" && keyword != "search") continue;
    for (std::string domain; words >> domain;) domains.push_back(domain);
  }
  return PanelHostNames(name, domains);
}

PanelHostNames::PanelHostNames(const std::string& host_name, const std::vector<std::string>& domains) {
  names_.push_back("localhost");
  std::string host = Lower(host_name);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return;
  names_.push_back(host);
  // A host name given with its domain is known by its first label too.
  const std::string label = host.substr(0, host.find('.'));
  names_.push_back(label);
  names_.push_back(label + ".local");
  for (const std::string& domain : domains) {
    std::string lower = Lower(domain);
    while (!lower.empty() && lower.back() == '.') lower.pop_back();
    if (!lower.empty()) names_.push_back(label + "." + lower);
  }
}

bool PanelHostNames::Allows(std::string_view host, const std::vector<std::string>& added) const {
  if (host.empty()) return false;
  // A name written with the root's dot is the same name.
  std::string name(host);
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  if (IpLiteral(name)) return true;
  if (std::find(names_.begin(), names_.end(), name) != names_.end()) return true;
  return std::any_of(added.begin(), added.end(), [&](const std::string& extra) { return Lower(extra) == name; });
}

}  // namespace vigla
