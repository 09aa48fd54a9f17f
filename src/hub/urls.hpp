// Small address helpers shared by the hub client and its services.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::hub {

// base without its trailing "/", one "/", then path without its leading "/".
std::string join_url(std::string_view base, std::string_view path);

// Host and port of an address: trimmed, scheme dropped, everything from
// the first "/" on dropped, and ASCII letters in lower case.
std::string url_host(std::string_view address);

// The host of an address without its port: `url_host` with a trailing
// ":" and digits dropped; a bracketed IPv6 host keeps its brackets. For
// an address on another port of the same host.
std::string url_host_name(std::string_view address);

// The address's scheme in lower case when it is "http" or "https".
std::optional<std::string> hub_url_scheme(std::string_view address);

// The address with user-info, query and fragment removed, for log lines:
// those parts may carry tokens.
std::string redact_url(std::string_view address);

// The endpoint of the hub's public gRPC door for a hub address: the
// override (TOLVANE_HUB_DOOR_URL, trimmed of blanks and trailing "/") when
// it is not empty; else, for an "https://" address whose host has a dot, no
// port, no user part and is no dotted IPv4 address, "https://grpc." and the
// host without a first "terminal." label; none otherwise.
std::optional<std::string> hub_door_url(std::string_view hub_url, std::optional<std::string_view> override_url);

}  // namespace tolvane::hub
