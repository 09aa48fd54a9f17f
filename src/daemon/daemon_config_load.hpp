// Reading the companion's `[daemon]` settings from config.toml, with the
// bounds each key keeps and the two environment switches. Never fails: a
// missing or broken file gives the defaults.
#pragma once

#include "daemon/daemon_config.hpp"

namespace tolvane::daemon {

// The settings from the `[daemon]` table of a whole config.toml table.
// A key of another type keeps its default silently; numbers out of range
// are brought into range.
DaemonConfig read_daemon_config(const toml::table& file);

// TOLVANE_DAEMON_ENABLED and TOLVANE_DAEMON_AMBIENT (or their older
// prefix) over `config`; a value that is not a switch word is ignored.
void apply_daemon_env_overrides(DaemonConfig& config);

// The settings as the file and the environment give them now: the file's
// table (none when there is no file, it cannot be read or is not TOML),
// then TOLVANE_DAEMON_ENABLED and TOLVANE_DAEMON_AMBIENT (or their older
// prefix). Reads afresh on every call.
DaemonConfig daemon_config_load();

}  // namespace tolvane::daemon
