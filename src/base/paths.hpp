// Where tolvane keeps its files: the configuration folder, the data folder
// and the folders below it. TOLVANE_HOME moves everything under one root.
#pragma once

#include <filesystem>
#include <optional>

namespace tolvane {

// The configuration folder (settings, session, themes); none when neither
// TOLVANE_HOME nor the platform folders resolve.
std::optional<std::filesystem::path> config_dir();

// The data folder (scrollback, plug-ins, companion, machines).
std::optional<std::filesystem::path> data_dir();

// The companion's folder; "./tolvane-daemon" when there is no data folder.
std::filesystem::path daemon_dir();

// The local machines' folder; "./tolvane-machines" without a data folder.
std::filesystem::path machines_dir();

// The user's home folder: HOME, else the user database's entry.
std::optional<std::filesystem::path> home_dir();

}  // namespace tolvane
