// The companion's file watcher, the thread "daemon-watcher": changes in the
// watched folders (the configured ones and the git checkouts the tiles
// work in) are gathered into a burst, and once the burst has been quiet
// for 400 ms it is reported as `FileChanges` — a small burst one file at a
// time with its `git diff`, a large one in a sentence from the gate model.
// What it reports is untrusted: file names, diffs and the model's sentence
// about them are words from outside the user's keyboard.
#pragma once

#include "daemon/budget.hpp"
#include "daemon/daemon_config.hpp"
#include "daemon/events.hpp"
#include "daemon/file_watch.hpp"
#include "daemon/gate.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvane::daemon {

// Where a settled burst goes: the companion's command channel, as the
// caller wires it.
using FileChangeSink = std::function<void(FileChanges)>;

// The changes since the last report, kept by the watcher thread.
struct WatchBurst {
  std::vector<std::filesystem::path> paths;  // each once, in the order they first changed
  std::set<std::filesystem::path> seen;      // the same paths, for the once-only check
  std::optional<std::chrono::steady_clock::time_point> burst_started;
  std::optional<std::chrono::steady_clock::time_point> last_change;
};

// Adds a change at `now` to the burst.
void note_change(WatchBurst& burst, std::filesystem::path path, std::chrono::steady_clock::time_point now);

// Whether a component of the path (the root as "/") is one of the names.
bool has_ignored_component(const std::filesystem::path& path, const std::vector<std::string>& ignored);

// Reports the burst when 400 ms have passed since its last change, and
// empties it; otherwise changes nothing. Up to `threshold` paths: one
// report per path, its text the path and, when git shows one, its diff in
// a fenced block (cut past 4096 bytes). More: one report of all paths, its
// text the gate model's one-sentence summary and the first names, or
// "{n} files changed: {names}" without a model or a usable reply. The
// model call is work the companion starts on its own: `budget` (when
// given) must allow it, counts it and is charged for it. Blocks for the
// git runs and at most the gate's time-out. The diff is taken so that no
// program the repository's settings name runs.
void flush_watch_burst(WatchBurst& burst, std::uint64_t threshold, const GateState* gate, DailyBudget* budget,
                       const FileChangeSink& sink, std::chrono::steady_clock::time_point now);

// The `git diff` of one path in its folder as the watcher reports it:
// trimmed, cut to 4096 characters past 4096 bytes; empty when git shows
// nothing or fails. Untrusted text.
std::string watch_diff(const std::filesystem::path& path);

// The nearest folders holding a ".git" entry above each tile folder, each
// once, in order; a folder without one, or whose checkout is `home`, is
// left out.
std::vector<std::filesystem::path> tile_checkouts(const std::vector<std::string>& tile_folders,
                                                  const std::filesystem::path& home);

class CompanionWatcher {
 public:
  // Watches `config.watch_paths` and starts the thread; none (logged) when
  // inotify is missing, or no path could be watched and tiles are not
  // followed. `gate` lends the large bursts its model, paid from `budget`.
  static std::shared_ptr<CompanionWatcher> start(const DaemonConfig& config, std::shared_ptr<const GateState> gate,
                                                 std::shared_ptr<DailyBudget> budget, FileChangeSink sink);
  // Stops the thread without waiting for it: it may be in a git run or a
  // model call, and ends when that returns.
  ~CompanionWatcher();
  CompanionWatcher(const CompanionWatcher&) = delete;
  CompanionWatcher& operator=(const CompanionWatcher&) = delete;

  // The tile-folder follower's step: the wanted checkouts become the
  // followed folders (watched) and those no longer wanted are let go.
  void follow(const std::vector<std::filesystem::path>& wanted);
  std::vector<std::filesystem::path> followed() const;

  struct Shared;

 private:
  CompanionWatcher() = default;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<FileWatch> watch_;
  // The follower's requests and the watcher's owner both change the
  // followed folders; one request holds this throughout.
  mutable std::mutex followed_mutex_;
  std::vector<std::filesystem::path> followed_;
};

// The tile-folder follower, run on a short-lived thread of the caller's
// with the tiles' working folders: reads the settings afresh; with
// `watch_tiles` off every followed folder is let go; with it on, the tiles'
// checkouts are followed (never the home folder; without HOME nothing
// changes). Nothing happens once the watcher is gone.
void follow_tile_folders(const std::vector<std::string>& tile_folders, const std::weak_ptr<CompanionWatcher>& watcher);
// The same with the settings and home folder given.
void follow_tile_folders_with(const std::vector<std::string>& tile_folders, bool watch_tiles,
                              const std::optional<std::filesystem::path>& home,
                              const std::weak_ptr<CompanionWatcher>& watcher);

}  // namespace tolvane::daemon
