// Whether a network address lies out on the internet, as opposed to this
// computer or a network around it: what every fetch made on the strength of
// outside text checks on the address it is about to connect to.
#pragma once

#include <sys/socket.h>

namespace base {

// False for loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7),
// link-local (169.254/16, fe80::/10, where the cloud metadata services
// answer), shared (100.64/10), unspecified, "this network", multicast and
// reserved addresses, IPv4 and IPv6 alike, an IPv4-mapped or -compatible
// IPv6 address read as the IPv4 one it carries. False too for any other
// family or a length too short for its family.
bool is_public_address(const sockaddr* address, socklen_t length);

// True for 127/8, ::1 and IPv4-mapped 127/8: this computer itself.
bool is_loopback_address(const sockaddr* address, socklen_t length);

}  // namespace base
