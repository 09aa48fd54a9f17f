// Where the hub is: the `[hub]` section of config.toml with its environment
// overrides, read afresh for whoever needs the address before the hub's
// shared state exists.
#pragma once

#include "hub/app_url.hpp"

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

}  // namespace tolvane::hub
