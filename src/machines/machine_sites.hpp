// The `machine_sites` setting read as the sites a local machine may reach:
// names with a port and a transport, and a message for every entry that
// cannot be one (an address, a name of the local network, a bad port).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

struct MachineSite {
  std::string name;  // lower case, without trailing dots
  std::uint16_t port = 443;
  bool udp = false;
  friend bool operator==(const MachineSite&, const MachineSite&) = default;
};

struct MachineSites {
  std::vector<MachineSite> sites;
  std::vector<std::string> problems;
};

// At most this many sites are used.
inline constexpr std::size_t machine_sites_cap = 64;

// Splits at white space, "," and ";"; never fails as a whole.
MachineSites parse_machine_sites(std::string_view text);

}  // namespace tolvane
