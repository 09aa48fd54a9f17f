// Deriving the hub's gRPC address and choosing the access token.
#include "hub/grpc_door.hpp"

#include <arpa/inet.h>

namespace tolvane {
namespace {

// Works out a gRPC address and pairs it with an access token. The resolver keeps the readers and
// runs them again on each call, token first, then addresses; it derives an address from the hub's
// only when no explicit one is set.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool dotted_ipv4(const std::string& host) {
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

}  // namespace

// Only the first label changes: host "a.b.c" gives "a-grpc.b.c". The scheme match is
// case-sensitive.
std::optional<std::string> grpc_address_from_hub_url(std::string_view hub_url) {
  constexpr std::string_view scheme = "https://";
  std::string_view url = trimmed(hub_url);
  if (!url.starts_with(scheme)) return std::nullopt;
  std::string_view host = url.substr(scheme.size());
  host = host.substr(0, host.find_first_of("/?#"));
  while (host.ends_with('.')) host.remove_suffix(1);
  // The colon test turns away ports and bracketed IPv6 hosts alike.
  if (host.empty() || host.find_first_of(":@") != std::string_view::npos) return std::nullopt;
  auto dot = host.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == host.size()) return std::nullopt;
  if (dotted_ipv4(std::string(host))) return std::nullopt;
  return "https://" + std::string(host.substr(0, dot)) + "-grpc." + std::string(host.substr(dot + 1));
}

GrpcDoorResolver grpc_door_resolver(HubDoorReaders readers) {
  return [readers = std::move(readers)]() -> std::optional<std::pair<std::string, std::string>> {
    std::optional<std::string> token = readers.session_token ? readers.session_token() : std::nullopt;
    if (!token && readers.stored_token) token = readers.stored_token();
    // A session token that is present but empty ends here with none; the stored one is read only
    // when the session gave no value at all.
    if (!token || token->empty()) return std::nullopt;
    if (!readers.addresses) return std::nullopt;
    auto [hub_url, grpc_url] = readers.addresses();
    if (grpc_url && !grpc_url->empty()) return std::pair{*grpc_url, *token};
    auto address = grpc_address_from_hub_url(hub_url);
    if (!address) return std::nullopt;
    return std::pair{*address, *token};
  };
}

}  // namespace tolvane
