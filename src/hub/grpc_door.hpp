// Where the fleet worker reaches the hub's gRPC door, and with which access
// token: evaluated afresh on every call from the hub client's current
// sign-in and settings, so a sign-in or a changed address takes effect at
// the next call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane {

// The gRPC address derived from the hub's base address: "https://" and a
// host of at least two labels, without port, user part or dotted IPv4
// form, gives "https://{first label}-grpc.{rest}"; anything else none.
std::optional<std::string> grpc_address_from_hub_url(std::string_view hub_url);

// What the resolver reads, each copied out of the hub client's state under
// that state's own lock: the current session's access token (none without
// a session), the stored sign-in's access token, and the `[hub]` settings
// `url` and `grpc_url`.
struct HubDoorReaders {
  std::function<std::optional<std::string>()> session_token;
  std::function<std::optional<std::string>()> stored_token;
  std::function<std::pair<std::string, std::optional<std::string>>()> addresses;
};

// The address and token, or none without a usable token or address. The
// session's token wins over the stored one, and the stored one is read only
// when there is no session; an explicit `grpc_url` is used as it is.
using GrpcDoorResolver = std::function<std::optional<std::pair<std::string, std::string>>()>;
GrpcDoorResolver grpc_door_resolver(HubDoorReaders readers);

}  // namespace tolvane
