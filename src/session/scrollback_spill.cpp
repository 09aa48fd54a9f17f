// The scrollback spill pass over the open tabs.
#include "session/scrollback_spill.hpp"

#include <vector>

#include "base/log.hpp"
#include "shell/scrollback.hpp"
#include "shell/scrollback_render.hpp"

#include <vt/terminal.hpp>

namespace tolvane {
namespace {

// Saves the text of open shell tabs to spill files and then prunes the files nobody needs. A tab
// qualifies when it has a terminal with something to show and, unless forced, has had output since
// its last spill. The per-tab spill time is shared with the tab itself, so it carries over from
// one pass to the next.
bool due(const SpillTab& tab, bool force) {
  if (!tab.local_shell || tab.restored_pending || !tab.terminal || !tab.spilled_at) return false;
  const auto& spilled = *tab.spilled_at;
  if (!force && spilled && !(tab.last_output && *spilled < *tab.last_output)) return false;
  // A full-screen program's screen is not the shell's history; its older
  // file is worth more than a picture of an editor.
  if (tab.terminal->modes().alt_screen) return false;
  return tab.terminal->cols() >= 1 && tab.terminal->rows() + tab.terminal->history_size() >= 1;
}

}  // namespace

std::size_t scrollback_spill(std::span<SpillTab> tabs, std::span<const std::string> closed_keys,
                             const SpillSettings& settings, bool force, SpillClock::time_point now) {
  if (!settings.restore_scrollback) {
    // An empty keep list makes the prune remove every file.
    prune_scrollback({});
    return 0;
  }
  std::size_t written = 0;
  // With a limit of 0 nothing is written, but the prune below still runs.
  if (settings.scrollback_lines > 0) {
    for (SpillTab& tab : tabs) {
      if (!due(tab, force)) continue;
      std::string text = render_scrollback(*tab.terminal, settings.scrollback_lines);
      // The spill time stays unchanged here, so an empty rendering does not stop the next pass
      // from trying again.
      if (text.empty()) continue;
      *tab.spilled_at = now;
      if (!scrollback_path(tab.key)) continue;
      save_scrollback(tab.key, text);
      ++written;
    }
  }
  // Tabs skipped above are listed too; otherwise a tab without new output would lose its earlier
  // file.
  std::vector<std::string> keep;
  keep.reserve(tabs.size() + closed_keys.size());
  for (const SpillTab& tab : tabs) keep.push_back(tab.key);
  keep.insert(keep.end(), closed_keys.begin(), closed_keys.end());
  prune_scrollback(keep);

  static const log::Target resume("tolvane::app::resume");
  if (written > 0) resume.debug("scrollback :: wrote {} tile(s)", written);
  return written;
}

}  // namespace tolvane
