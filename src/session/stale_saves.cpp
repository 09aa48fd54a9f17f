// The start-up sweep of half-written saves.
#include "session/stale_saves.hpp"

#include <base/atomic_file.hpp>

#include "base/log.hpp"
#include "base/paths.hpp"

namespace tolvane {
namespace {

// Sums the removals from two independent sweeps; a folder whose path cannot be found is skipped
// without stopping the other, and the log gets a line only when something was removed.
const log::Target logger{"tolvane::session"};

}  // namespace

std::size_t remove_stale_saves() {
  std::size_t removed = 0;
  if (auto config = config_dir()) removed += base::remove_stale_atomic_temporaries(*config);
  if (auto data = data_dir()) removed += base::remove_stale_atomic_temporaries(*data / "scrollback");
  if (removed > 0) logger.info("session: removed {} temporary file(s) of interrupted saves", removed);
  return removed;
}

}  // namespace tolvane
