// The one guard every fabric request of a machine's programs passes: the
// hub's ask endpoint and knowledge stores are the owner's alone, other
// machines' actors are reached only by actor programs, sealed headers never
// leave, and library requests of other runs go as public ones.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tazuri_kernel/vfs.hpp>

namespace tazuri_kernel {

using FabricHeaders = std::vector<std::pair<std::string, std::string>>;

// Sends the request on through `next`, or answers a refusal. `has_identity`
// is whether the run acts for an identity (not the owner's own session).
std::expected<FabricResponse, std::string> fabric_request_guard(bool has_identity, FabricLink& next, FabricRequest request);

// The target's host as both hub tests read it: blanks trimmed, an http or
// https scheme (any case) dropped, cut at "#", "/" or "?", the port and
// trailing dots dropped. Read once, so the two tests cannot disagree.
std::string target_host(std::string_view target);
bool is_hub_ask_request(std::string_view target, std::string_view path);
bool is_actor_message(std::string_view path, const FabricHeaders& headers);

struct LibraryUnhandled {};
struct LibraryRewritten {
  std::string path;
};
using LibraryRoute = std::variant<LibraryUnhandled, LibraryRewritten, FabricResponse>;
LibraryRoute library_route(bool has_identity, std::string_view target, std::string_view path);

std::optional<std::string> decode_request_path(std::string_view path);
std::string decode_query_value(std::string_view text);
std::string json_quote(std::string_view text);

}  // namespace tazuri_kernel
