// The address classes that a fetch driven by outside text must not reach.
#include "base/public_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <optional>

namespace base {
namespace {

bool public_v4(uint32_t a) {  // host order
  const uint8_t first = a >> 24, second = (a >> 16) & 0xff;
  if (first == 0 || first == 10 || first == 127) return false;  // this network, private, loopback
  if (first == 100 && (second & 0xc0) == 64) return false;      // shared address space
  if (first == 169 && second == 254) return false;               // link-local
  if (first == 172 && (second & 0xf0) == 16) return false;       // private
  if (first == 192 && second == 168) return false;               // private
  if (first == 192 && second == 0 && ((a >> 8) & 0xff) == 0) return false;
  if (first >= 224) return false;  // multicast, reserved, broadcast
  return true;
}

// The IPv4 address (host order) the sockaddr stands for, IPv4-mapped and
// -compatible IPv6 included; none for a real IPv6 address.
std::optional<uint32_t> as_v4(const sockaddr* address, socklen_t length) {
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in))
    return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
  if (address->sa_family != AF_INET6 || length < sizeof(sockaddr_in6)) return std::nullopt;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  if (!IN6_IS_ADDR_V4MAPPED(&a) && !IN6_IS_ADDR_V4COMPAT(&a)) return std::nullopt;
  uint32_t v4 = 0;
  std::memcpy(&v4, &a.s6_addr[12], 4);
  return ntohl(v4);
}

}  // namespace

bool is_public_address(const sockaddr* address, socklen_t length) {
  if (auto v4 = as_v4(address, length)) return public_v4(*v4);
  if (address->sa_family != AF_INET6 || length < sizeof(sockaddr_in6)) return false;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
      IN6_IS_ADDR_SITELOCAL(&a) || IN6_IS_ADDR_MULTICAST(&a))
    return false;
  if ((a.s6_addr[0] & 0xfe) == 0xfc) return false;  // unique local
  return true;
}

bool is_loopback_address(const sockaddr* address, socklen_t length) {
  if (auto v4 = as_v4(address, length)) return (*v4 >> 24) == 127;
  if (address->sa_family != AF_INET6 || length < sizeof(sockaddr_in6)) return false;
  return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
}

}  // namespace base
