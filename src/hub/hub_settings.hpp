// Where the hub is: the `[hub]` section of config.toml with its environment
// overrides, read afresh for whoever needs the address before the hub's
// shared state exists.
#pragma once

#include "hub/app_url.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::hub {

// The hub used when nothing else is configured.
inline constexpr std::string_view default_hub_url = "https://hub.tolvane.dev";

// Trimmed, without trailing "/", and "https://" in front unless it already
// starts with "http://" or "https://".
std::string normalize_hub_url(std::string_view address);

// `url` and `morvale` (the workspace) from `[hub]`, then TOLVANE_HUB_URL and
// TOLVANE_HUB_MORVALE (or the older prefix); a blank value changes nothing.
// Never fails: a missing or broken file gives the default hub.
HubSettings hub_settings_load();

// Where the agent platform is and the token it takes.
struct AgentPlatformSettings {
  std::string rest = "http://localhost:8091";
  std::string grpc = "http://localhost:9091";
  std::optional<std::string> pat;
  // Set up by the user (a token of their own), not following the hub.
  bool configured = false;
};

// `[brammock]` `rest`, `grpc` and `pat` as written, then TOLVANE_BRAMMOCK_URL
// and TOLVANE_BRAMMOCK_GRPC when not empty; the token is the first
// non-empty of TOLVANE_BRAMMOCK_PAT, BRAMMOCK_TOKEN and the file's `pat`.
// Read afresh on every call; never fails.
AgentPlatformSettings agent_platform_settings_load();

}  // namespace tolvane::hub
