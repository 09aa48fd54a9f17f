// The periodic and exit-time scrollback spill pass: which terminal tabs are
// written, then the sweep of files no open or recently closed tab needs.
// It works on plain views of the tabs so it does not depend on the tab code.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vt {
class Terminal;
}

namespace tolvane {

using SpillClock = std::chrono::steady_clock;

// What the pass reads and writes of one open tab.
struct SpillTab {
  std::string key;
  bool local_shell = false;       // a shell on a local pseudo-terminal
  bool restored_pending = false;  // restored output not yet fed to the terminal
  std::optional<SpillClock::time_point> last_output;
  // The tab's own last-spill time; the pass sets it before writing, so a
  // failed write is not retried until new output arrives. Never null.
  std::optional<SpillClock::time_point>* spilled_at = nullptr;
  const vt::Terminal* terminal = nullptr;  // null for tabs without one
};

struct SpillSettings {
  bool restore_scrollback = true;
  std::uint64_t scrollback_lines = 2000;
};

// One pass: with `restore_scrollback` off, deletes every spill file and
// stops; otherwise writes each due tab (all eligible ones when `force`),
// then prunes every file whose key is neither in `tabs` nor in
// `closed_keys`. Returns the number of files written.
std::size_t scrollback_spill(std::span<SpillTab> tabs, std::span<const std::string> closed_keys,
                             const SpillSettings& settings, bool force, SpillClock::time_point now);

}  // namespace tolvane
