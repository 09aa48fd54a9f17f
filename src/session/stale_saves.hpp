// Temporary files that a save killed mid-way (kill -9, a crash, a power
// cut) left beside the files the program replaces whole: removed at start,
// before anything is saved, so they do not pile up for good.
#pragma once

#include <cstddef>

namespace tolvane {

// Sweeps the configuration folder (config.toml, session.json) and the
// scrollback folder; only the atomic writer's own temporary names go.
// Returns how many files were removed.
std::size_t remove_stale_saves();

}  // namespace tolvane
