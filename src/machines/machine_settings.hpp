// The settings of the machines subsystem in config.toml: whether machines
// update themselves and which sites local machines may reach.
#pragma once

#include "config/config.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace tolvane {

// The `auto_update` switch of `[machines]`; true unless the file says a
// plain `false` (a missing or broken file keeps machines updating).
bool machines_auto_update();

// The sites local machines may reach, as written in `[app] machine_sites`
// (trimmed), `default_machine_sites` when the file or key is missing, or a
// problem text when the file or the key cannot be trusted.
std::expected<std::string, std::string> read_machine_sites();

}  // namespace tolvane
