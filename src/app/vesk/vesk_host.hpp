// The window's share of the vesk host: the host record made at the first
// frame, vesk tiles opened from a folder (a drop, `--vesk`), each build
// loaded and put to the grants, and the per-frame pass that carries the
// tiles' requests out against the tabs.
#pragma once

#include "app/app.hpp"
#include "app/frame.hpp"
#include "app/vesk/vesk_store.hpp"
#include "vesk/local_watcher.hpp"
#include "vesk/sources.hpp"
#include "state/session.hpp"
#include "vesk/verb_answers.hpp"
#include "vesk/view.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tolvane::app {

struct VeskAppState {
  VeskSources sources;
  // The "vesk-sources" thread; none when it couldn't start.
  std::unique_ptr<LocalWatcher> watcher;
  // Its last scan of the configured folders; none before the first.
  std::optional<LocalCatalog> local_catalog;
  VeskStore store;
  // The picker: shown, and its keyboard row among the runnable ones
  // (kept between openings, brought into range when keys are read).
  bool picker_open = false;
  std::size_t picker_selection = 0;
};

// The folder named on the command line, opened at the first frame.
void put_startup_vesk_folder(std::string folder);

// The vesk a dropped or named path stands for: a folder holding a
// "vesk.json", that file itself, a module beside one (run instead of the
// manifest's), or a module in its "dist" folder; none for anything else.
// The folder is made canonical where it can be.
std::optional<LocalVeskSource> vesk_source_of(const std::filesystem::path& path);

// Shows the vesk: its open tile, else its held tile brought back, else a
// new tile that loads it; none when vesks are off.
std::optional<std::uint64_t> open_vesk_tab(App& app, const LocalVeskSource& source);

// Loads the tile's build again from its folder and puts it to the grants.
void reload_vesk(App& app, VeskView& view);

// Puts a loaded build to the grants and hands it to the tile.
void attach_build(App& app, VeskView& view, VeskBuild build);

// Whether the store window or the picker has the keyboard.
bool vesk_window_open(const App& app);

// Once per frame, before the deck: makes the host on the first frame,
// opens the start-up folder, keeps each vesk tile's focus and visibility
// flags, and runs the host's request pass.
void vesk_frame_step(App& app, Frame& frame);

// The view of every vesk tab: the open ones in tab order, then those held
// for reopening, oldest first.
std::vector<VeskView*> all_vesk_views(App& app);

// Every tab as the reading verbs describe it to a vesk, in tab order.
std::vector<TileSummary> vesk_tile_summaries(const App& app);

// The vesk view of a tab, if it is a vesk tile.
VeskView* vesk_view_of(Tab& tab);
const VeskView* vesk_view_of(const Tab& tab);

// What the session file keeps of a vesk tile: folder, module, slug, room.
void describe_vesk_tab(const Tab& tab, TabSnapshot& snapshot);
// Brings a saved vesk tile back (appended, not focused); its id.
std::optional<std::uint64_t> restore_vesk_tab(App& app, const TabSnapshot& snapshot);

}  // namespace tolvane::app
