// Vesk tiles in the application: opening, loading, the per-frame host pass.
#include "app/vesk/vesk_host.hpp"

#include "app/commands/later_targets.hpp"
#include "app/deck/close_tabs.hpp"
#include "app/deck/deck_actions.hpp"
#include "app/deck/open_tabs.hpp"
#include "app/vesk/registry_access.hpp"
#include "base/log.hpp"
#include "base/ui_text.hpp"
#include <base/white_space.hpp>
#include <base/utf8.hpp>
#include "deck/deck.hpp"
#include "shell/shell_session.hpp"
#include "shell/shell_tab.hpp"
#include "shell/tab_key.hpp"
#include "vesk/folders.hpp"
#include "vesk/verb_answers.hpp"
#include "app/panels/agents_panel.hpp"
#include "config/theme.hpp"
#include "metrics/snapshot.hpp"
#include "vesk/vesk_state.hpp"

#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace tolvane::app {
namespace {

const log::Target logger{"tolvane::app::vesks"};

// Guards startup_folder, which put_startup_vesk_folder fills and vesk_frame_step empties. Both
// hold it just for the move, so no tile is opened under the lock.
std::mutex startup_lock;
std::optional<std::string> startup_folder;

// An unset HOME and an empty one both count as having no home folder.
std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::string(home);
}

// Builds the vesk state on the first call and returns the same object afterwards. The watcher is
// started only when the sources are enabled, and it stays empty if starting fails, so callers must
// check both sources.enabled and watcher before relying on them.
VeskAppState& vesk_state(App& app) {
  if (!app.vesks) {
    app.vesks = std::make_shared<VeskAppState>();
    VeskSourcesOptions options;
    // The callbacks below keep their own copy of the repaint handle instead of a reference to app,
    // and test it on each call because it may be empty.
    auto repaint = app.repaint;
    options.repaint = [repaint] {
      if (repaint) repaint->request_repaint();
    };
    options.connector = hub_registry_connector(app.hub);
    app.vesks->sources = vesk_sources(std::move(options));
    if (app.vesks->sources.enabled) {
      auto watcher = LocalWatcher::start([repaint] {
        if (repaint) repaint->request_repaint();
      });
      if (watcher) {
        app.vesks->watcher = std::move(*watcher);
        app.vesks->watcher->send(local_command::SetFolders{app.vesks->sources.source_folders});
        app.vesks->watcher->send(local_command::PruneCompiled{app.vesks->sources.vesks_folder / "cache"});
      } else {
        logger.warn("vesks :: can't start the folder watcher: {}", watcher.error());
      }
    }
  }
  return *app.vesks;
}

// The order of the tests matters little, but the last line does: a tab that matches none of them
// is reported as "vesk", so a new kind of tab needs its own test above it. A shell counts as
// "shell" only over a LocalPty link; over another link it is a "machine".
std::string tile_kind(const Tab& tab) {
  if (const ShellSession* shell = tab.shell()) return std::holds_alternative<LocalPty>(shell->link) ? "shell" : "machine";
  if (tab.holds<ViewerState>()) return "viewer";
  if (tab.holds<AgentState>()) return "agent";
  if (tab.holds<DaemonState>()) return "daemon";
  return "vesk";
}

// A tile's name as a vesk may read it. A shell's own title is left out:
// programs put their command lines there.
std::string tile_title(const Tab& tab) {
  const ShellSession* shell = tab.shell();
  if (!shell) return tab_title(tab);
  // A name given by the user wins unless it is blank. Trimming serves just the test; the name is
  // returned with its spaces.
  if (tab.user_title && !base::trim_white_space(*tab.user_title).empty()) return *tab.user_title;
  // A non-local shell may show its tab title. A local one skips this step, so with a title of
  // "make all" and a known folder it answers with the shortened folder path, and with no folder
  // known it answers "shell".
  if (!std::holds_alternative<LocalPty>(shell->link) && !tab.title.empty()) return tab.title;
  if (tab.cwd) return short_path(*tab.cwd);
  return "shell";
}

}  // namespace

std::vector<TileSummary> vesk_tile_summaries(const App& app) {
  std::vector<TileSummary> out;
  for (size_t i = 0; i < app.tabs.size(); ++i) {
    const Tab& tab = app.tabs[i];
    TileSummary tile{.title = tile_title(tab), .kind = tile_kind(tab), .id = tab.id, .hot = i == app.active};
    // Being placed in the layout outweighs being in the tray, and a tab found in neither is not
    // minimized.
    tile.minimized = !deck::deck_is_placed(app.deck.layout, tab.id) && deck::deck_in_tray(app.deck.layout, tab.id);
    // The folder is told for local shells only. A "machine" tile gets no cwd, even when the tab
    // has one.
    if (tile.kind == "shell" && tab.cwd) tile.cwd = tilde_path(*tab.cwd);
    out.push_back(std::move(tile));
  }
  return out;
}

namespace {

// What the host pass may do to the application.
class AppBridge final : public VeskHostApp {
 public:
  // Holds a plain reference, so a bridge must not outlive the App. vesk_frame_step makes one on
  // the stack for each pass.
  explicit AppBridge(App& app) : app_(app) {}

  // No tab is skipped, so positions in the result match positions in app_.tabs and focused_index
  // can refer to either. The vesk pointer leads into the tab's own view and is good only while
  // that tab lives.
  std::vector<HostTab> open_tabs() override {
    std::vector<HostTab> out;
    for (Tab& tab : app_.tabs) {
      HostTab host;
      host.id = tab.id;
      const ShellSession* shell = tab.shell();
      // is_shell is for local shells alone, while has_terminal is also true for a shell on another
      // link.
      host.is_shell = shell && std::holds_alternative<LocalPty>(shell->link);
      host.has_terminal = shell != nullptr;
      host.cwd = tab.cwd;
      host.title = tab_title(tab);
      if (VeskView* view = vesk_view_of(tab)) host.vesk = &view->host;
      out.push_back(std::move(host));
    }
    return out;
  }
  // Closed tabs held for reopening: their vesks' requests are still taken
  // (and refused, as nothing of them is on screen).
  std::vector<HostTab> closed_tabs() override {
    // Just the id, the title and the vesk are filled in; the remaining fields keep their defaults,
    // so a closed shell is not offered as a shell or a terminal.
    std::vector<HostTab> out;
    for (auto& entry : app_.closed_tabs.entries()) {
      HostTab host;
      host.id = entry.tab.id;
      host.title = tab_title(entry.tab);
      if (VeskView* view = vesk_view_of(entry.tab)) host.vesk = &view->host;
      out.push_back(std::move(host));
    }
    return out;
  }
  // Nothing has the focus while the command bar holds it. The range test also covers an empty tab
  // list, where active 0 is not below size 0.
  std::optional<size_t> focused_index() override {
    if (app_.command_bar_focused || app_.active >= app_.tabs.size()) return std::nullopt;
    return app_.active;
  }
  // Answers false for an id that is no longer open and for a tab that isn't a shell.
  bool shell_at_prompt(uint64_t id) override {
    Tab* tab = find(id);
    return tab && tab->shell() && shell_is_foreground(*tab);
  }
  // Bytes for an unknown id or for a tab without a shell are dropped without a word to the caller.
  void pty_write(uint64_t id, std::string_view bytes) override {
    if (Tab* tab = find(id); tab && tab->shell()) tolvane::pty_write(tab->shell()->link, bytes);
  }
  // Success is judged by the tab list having grown: with 3 tabs before and 4 after, the id of the
  // last one is returned. An unchanged count gives 0, which stands for no tab.
  uint64_t open_shell_tab(const std::optional<std::filesystem::path>& folder,
                          const std::optional<std::string>& command) override {
    const size_t before = app_.tabs.size();
    std::optional<std::string> cwd;
    if (folder) cwd = folder->string();
    app::open_shell_tab(app_, app_.repaint, cwd, command);
    return app_.tabs.size() > before ? app_.tabs.back().id : 0;
  }
  bool deck_find_tab(uint64_t id) override { return app::deck_find_tab(app_, id); }
  void save_session() override { save_session_soon(app_); }
  void set_clipboard(const std::string& text) override { ImGui::SetClipboardText(text.c_str()); }
  // Each readable verb is answered from a picture taken at the time of the call. The activity and
  // meters pictures may be empty optionals, which tell the verb that their panel is off. Verbs not
  // listed here get an empty JSON object.
  nlohmann::json host_verb_read(HostVerb verb) override {
    switch (verb) {
      case HostVerb::TilesList: return verb_tiles_list(vesk_tile_summaries(app_));
      case HostVerb::AgentsList: return verb_agents_list(agents_picture());
      case HostVerb::ActivityRecent: return verb_activity_recent(activity_items());
      case HostVerb::MetersRead: return verb_meters_read(meters_picture());
      case HostVerb::ThemeRead: return verb_theme_read(theme_colours(*current_theme()));
      default: return nlohmann::json::object();
    }
  }
  bool vesks_paused() override { return false; }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::optional<std::string> home() override { return home_folder(); }
  // Starts the build that the tile already holds, with the requirements passed in, without going
  // through the grant review in attach_build again. The tile is recognised by the address of its
  // host part, the same pointer open_tabs hands out. Closed tabs are not searched, and a view with
  // no build is left alone.
  void attach_instance(VeskTileView& tile, const ServableRequirements& servable) override {
    for (Tab& tab : app_.tabs)
      if (VeskView* view = vesk_view_of(tab); view && &view->host == &tile && view->build)
        view_attach_instance(*view, view->build, StartResult{StartResult::Granted{servable}});
  }
  // Without a watcher the list is dropped, as nothing could follow the folders.
  void watch_folders(const std::vector<LocalVeskSource>& sources) override {
    if (app_.vesks && app_.vesks->watcher) app_.vesks->watcher->send(local_command::SetSources{sources});
  }
  // Loads anew for each open tile of the source, on the calling thread. Tiles in closed tabs are
  // not reloaded.
  void read_again(const LocalVeskSource& source) override {
    for (Tab& tab : app_.tabs)
      if (VeskView* view = vesk_view_of(tab); view && view->source == source) reload_vesk(app_, *view);
  }

 private:
  // The panel keeps the local sessions only; the agent platform's list and
  // the other computers' sessions are not held in the window.
  AgentsPicture agents_picture() const {
    // One reading of the clock serves both the waiting count and the state of each row, so a
    // session can't change state halfway through the picture.
    const UtcTime now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    AgentsPicture picture;
    {
      // The lock is needed only for the loaded flag in the shared part; the rows below come from
      // the panel's own view.
      std::lock_guard lock(app_.agents_shared->mutex);
      picture.ready = app_.agents_shared->loaded;
    }
    const std::vector<agents::SessionRow>& rows = app_.agents_view.rows;
    picture.waiting = agents::count_agents(rows, now).waiting;
    const TilePlacements placements = tile_placements(app_, std::chrono::steady_clock::now());
    for (const agents::SessionRow& row : rows) {
      AgentSessionInfo session{.title = row.title.value_or(row.name)};
      // Asking is a flag of its own and leaves the state at its default. A state outside the known
      // ones is passed on as text in status.
      switch (agents::session_state(row, now)) {
        case agents::SessionState::Asking: session.asking = true; break;
        case agents::SessionState::Working:
          session.state = AgentSessionInfo::State::Working;
          session.tool = row.action_tool;
          break;
        // A turn finished long ago is still a finished turn; only the
        // waiting count forgets it.
        case agents::SessionState::Waiting:
        case agents::SessionState::Parked: session.state = AgentSessionInfo::State::Waiting; break;
        case agents::SessionState::Other: session.status = agents::session_state_text(row, now); break;
      }
      session.active_helpers = static_cast<size_t>(
          std::count_if(row.helpers.begin(), row.helpers.end(), [](const agents::HelperEntry& h) { return h.active; }));
      // A session whose tile has been closed, or that runs in no tile, is listed without a tile
      // id.
      if (auto place = placements.find(row.pid); place != placements.end() && !place->second.closed)
        session.tile = place->second.tab_id;
      picture.local.push_back(std::move(session));
    }
    return picture;
  }

  // The 30 latest of the stream's last 30 and what waits while it is
  // paused, in ascending time; none while the stream is hidden.
  std::optional<std::vector<ActivityItem>> activity_items() const {
    // A hidden stream gives no list at all, which is different from the empty list of a shown
    // stream with no entries.
    if (!app_.settings.activity_panel) return std::nullopt;
    const auto& entries = app_.activity.entries;
    // The min keeps the start iterator inside the list: with 12 entries all 12 are taken, with 200
    // the last 30.
    std::vector<agents::EntryHandle> candidates(entries.end() - static_cast<std::ptrdiff_t>(std::min<size_t>(entries.size(), 30)),
                                                entries.end());
    candidates.insert(candidates.end(), app_.activity.pending.begin(), app_.activity.pending.end());
    // The sort is stable, so entries with equal times keep their order, with the stream's own
    // ahead of the pending ones.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const agents::EntryHandle& a, const agents::EntryHandle& b) { return a->time < b->time; });
    // The oldest are at the front after sorting. With 30 from the stream and 8 pending there are
    // 38, and the first 8 go.
    if (candidates.size() > 30) candidates.erase(candidates.begin(), candidates.end() - 30);
    std::vector<ActivityItem> items;
    // Days are widened to 64 bits before the multiplication so the seconds can't overflow a
    // narrower type: day 20000 and 10 seconds give 1728000010.
    for (const agents::EntryHandle& entry : candidates) {
      // The stream keeps its times in UTC.
      const OffsetTime at{.unix_seconds = int64_t{entry->time.days} * 86400 + entry->time.seconds,
                          .nanos = entry->time.nanos};
      items.push_back({.agent = std::string(agents::agent_name(entry->origin)),
                       .where = agents::agent_where_label(entry->origin),
                       .what = entry->title,
                       .at = at,
                       .kind = static_cast<int>(entry->kind)});
    }
    return items;
  }

  // There are three outcomes: nothing when the panel is off or there are no meters, a picture with
  // sampled still unset before the first sample, and otherwise the latest values. Any part the
  // snapshot lacks stays unset.
  std::optional<MetersPicture> meters_picture() const {
    if (!app_.settings.metrics_panel || !app_.meters) return std::nullopt;
    MetersPicture picture;
    const auto& snapshot = app_.meters_snapshot;
    if (!snapshot || snapshot->samples == 0) return picture;
    picture.sampled = true;
    // The newest point is the last one; an empty history gives no value instead of a zero.
    auto latest = [](const metrics::HistoryPoints& points) -> std::optional<double> {
      if (points.empty()) return std::nullopt;
      return points.back().value;
    };
    if (snapshot->cpu_history) picture.cpu_percent = latest(*snapshot->cpu_history);
    if (snapshot->memory)
      picture.memory = MetersPicture::Memory{.used = snapshot->memory->used,
                                             .total = snapshot->memory->total,
                                             .percent = latest(snapshot->memory->history)};
    // The gpu field carries either a percentage or the message saying why there is none. If the
    // snapshot holds neither kind, the field is left as it was made.
    if (const auto* shown = std::get_if<metrics::GpuShown>(&snapshot->gpu)) picture.gpu = double{shown->busy_percent};
    else if (const auto* unavailable = std::get_if<metrics::GpuUnavailable>(&snapshot->gpu))
      picture.gpu = unavailable->message;
    if (snapshot->disk_io)
      picture.disk = MetersPicture::Pair{latest(snapshot->disk_io->first), latest(snapshot->disk_io->second)};
    if (snapshot->network)
      picture.network = MetersPicture::Pair{latest(snapshot->network->first), latest(snapshot->network->second)};
    if (snapshot->load) picture.load = std::array<double, 3>{(*snapshot->load)[0], (*snapshot->load)[1], (*snapshot->load)[2]};
    return picture;
  }

  static ThemeColours theme_colours(const Theme& theme) {
    return ThemeColours{.name = theme.name,
                        .background = theme.bg_deep,
                        .panel = theme.bg_panel,
                        .text = theme.fg_bright,
                        .muted = theme.fg_muted,
                        .faint = theme.fg_ghost,
                        .accent = theme.neon,
                        .accent2 = theme.magenta,
                        .cyan = theme.cyan,
                        .amber = theme.amber,
                        .danger = theme.danger,
                        .foreground_terminal = theme.term_fg,
                        .background_terminal = theme.term_bg,
                        .cursor = theme.cursor,
                        .ansi = theme.palette};
  }

  // Looks the tab up by id on each call, since positions shift as tabs close. Null means the id is
  // not among the open tabs. Don't keep the pointer past a change to the tab list.
  Tab* find(uint64_t id) {
    for (Tab& tab : app_.tabs)
      if (tab.id == id) return &tab;
    return nullptr;
  }
  App& app_;
};

// The watcher's results go to every tile showing that folder: a new build
// to swap in (or to review), or why it didn't load; a new local catalog
// replaces the picker's.
void take_source_events(App& app, VeskAppState& state) {
  // The caller must have checked that the watcher exists. Draining here brings its results onto
  // the thread that runs the frame, where the views may be changed.
  for (LocalSourceEvent& event : state.watcher->drain()) {
    if (auto* catalog = std::get_if<LocalCatalogEvent>(&event)) {
      state.local_catalog = std::move(catalog->catalog);
      continue;
    }
    // After the catalog case an event must be a check result, and std::get throws for anything
    // else, so a new kind of event needs its branch above this line.
    LocalCheckResult& result = std::get<LocalCheckResult>(event);
    // Every tile of the vesk: in open tabs, and in closed ones still held.
    size_t told = 0;
    for (VeskView* view : all_vesk_views(app)) {
      if (view->source != result.source) continue;
      if (auto* build = std::get_if<VeskBuild>(&result.result)) {
        // The build the tile already runs (or waits to run) needs nothing.
        const bool same = view->build && same_build(*view->build, **build) && !view->load_error;
        // A build that is already waiting for review is skipped too, or a repeated result would
        // put the same build through attach_build again.
        const bool pending = view->pending_review && same_build(*view->pending_review->build, **build);
        if (same || pending) continue;
        attach_build(app, *view, *build);
      } else {
        const std::string& error = std::get<std::string>(result.result);
        // A tile with a build keeps it and only notes that the swap failed. The error becomes a
        // load error when the tile has nothing to run.
        if (view->build) view->swap_error = error;
        else view->load_error = error;
        if (view->repaint) view->repaint(std::chrono::milliseconds(0));
      }
      // Skipped tiles don't reach this line, so the count in the log covers those that got a new
      // build or an error.
      ++told;
    }
    if (result.automatic && told > 0)
      logger.info("vesks :: {} changed; {} tile(s) told", base::utf8_lossy(result.source.folder.string()), told);
  }
}

}  // namespace

// Reads the state without creating it, so asking before any vesk state exists is just false.
bool vesk_window_open(const App& app) { return app.vesks && (app.vesks->store.open || app.vesks->picker_open); }

// The folder waits here until the next vesk_frame_step. A second call before then replaces the
// first.
void put_startup_vesk_folder(std::string folder) {
  std::lock_guard hold(startup_lock);
  startup_folder = std::move(folder);
}

// Lists open tabs first, then closed ones still held. The pointers lead into the tabs, so use them
// before tabs are added, closed or reopened.
std::vector<VeskView*> all_vesk_views(App& app) {
  std::vector<VeskView*> views;
  for (Tab& tab : app.tabs)
    if (VeskView* view = vesk_view_of(tab)) views.push_back(view);
  for (auto& entry : app.closed_tabs.entries())
    if (VeskView* view = vesk_view_of(entry.tab)) views.push_back(view);
  return views;
}

// Null covers both a tab of another kind and a vesk tab whose payload is empty.
VeskView* vesk_view_of(Tab& tab) {
  auto* held = std::get_if<TabPayload<VeskState>>(&tab.kind);
  return held && *held ? &(*held)->view : nullptr;
}

namespace {

// The error_code form makes a missing or unreadable folder a plain false instead of an exception.
bool regular_manifest_in(const std::filesystem::path& folder) {
  std::error_code error;
  return std::filesystem::is_regular_file(folder / "vesk.json", error);
}

// Compares the part after the last dot without regard to case: "Chart.WASM" passes, "a.wasm.bak"
// doesn't. A leading dot starts a hidden name, not an extension, so ".wasm" fails. The name ".."
// needs its own test because its last dot is at position 1.
bool has_wasm_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return false;
  std::string extension = name.substr(dot + 1);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == "wasm";
}

// Sources are compared with == to find tiles of the same vesk, so a folder reached through a link
// should resolve to one path. If resolving fails the given path is kept.
std::filesystem::path canonical_or_given(const std::filesystem::path& folder) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(folder, error);
  return error ? folder : canonical;
}

}  // namespace

// Accepts a folder with a vesk.json, the vesk.json itself, a .wasm beside one, or a .wasm in a
// "dist" folder below one. Only the third sets the module: /w/clock/a.wasm gives folder /w/clock
// and that module, while /w/clock/dist/a.wasm gives folder /w/clock alone.
std::optional<LocalVeskSource> vesk_source_of(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error) return std::nullopt;
  if (std::filesystem::is_directory(status)) {
    if (!regular_manifest_in(path)) return std::nullopt;
    return LocalVeskSource{canonical_or_given(path), std::nullopt};
  }
  // A bare file name such as "a.wasm" has no parent path and is refused, even if the file exists
  // in the current folder.
  if (!std::filesystem::is_regular_file(status) || !path.has_parent_path()) return std::nullopt;
  const std::filesystem::path parent = path.parent_path();
  if (path.filename() == "vesk.json") return LocalVeskSource{canonical_or_given(parent), std::nullopt};
  if (!has_wasm_extension(path)) return std::nullopt;
  // Tested before the "dist" case, so a dist folder with its own vesk.json is taken as the vesk's
  // folder.
  if (regular_manifest_in(parent)) {
    const auto folder = canonical_or_given(parent);
    return LocalVeskSource{folder, folder / path.filename()};
  }
  if (parent.filename() == "dist" && parent.has_parent_path() && regular_manifest_in(parent.parent_path()))
    return LocalVeskSource{canonical_or_given(parent.parent_path()), std::nullopt};
  return std::nullopt;
}

// Loads on the calling thread and hands the result to attach_build. On failure a build already
// held stays in place and the error goes to swap_error; with no build it goes to load_error. The
// repaint makes the message appear.
void reload_vesk(App& app, VeskView& view) {
  auto loaded = load_local_vesk_source(view.source);
  if (!loaded) {
    logger.warn("vesks :: {} didn't load: {}", base::utf8_lossy(view.source.folder.string()), loaded.error());
    if (view.build) view.swap_error = loaded.error();
    else view.load_error = loaded.error();
    if (view.repaint) view.repaint(std::chrono::milliseconds(0));
    return;
  }
  attach_build(app, view, std::make_shared<const vesk::PreparedVesk>(std::move(*loaded)));
}

// Puts a loaded build before the grant records and passes the verdict on with it: covered starts
// it with the allowed requirements, review brings a card to answer, and refused carries the
// reason. The build must not be null, as its origin and manifest are read here.
void attach_build(App& app, VeskView& view, VeskBuild build) {
  VeskAppState& state = vesk_state(app);
  // Starts from the folder the tile points at, then prefers the folder recorded in the build
  // itself when it came from one.
  VeskOrigin origin{VeskOrigin::Folder{view.source.folder}};
  if (auto* folder = std::get_if<vesk::BundleOrigin::Folder>(&build->origin.value))
    origin.value = VeskOrigin::Folder{folder->path};
  ReviewDecision decision = review_vesk_grant(state.sources.host.grants.records, origin, build->manifest,
                                              state.sources.vesks_folder, home_folder());
  // This first value is only a placeholder; each branch below replaces it.
  StartResult result{StartResult::WontRun{}};
  if (auto* covered = std::get_if<ReviewDecision::Covered>(&decision.value))
    result.value = StartResult::Granted{covered->servable};
  else if (auto* review = std::get_if<ReviewDecision::Review>(&decision.value))
    result.value = StartResult::NeedsReview{std::shared_ptr<const ReviewCard>(std::move(review->card))};
  else
    result.value = StartResult::WontRun{std::get<ReviewDecision::Refused>(decision.value).reason};
  view_attach_instance(view, std::move(build), std::move(result));
}

namespace {

// "tile-" and a UUID, hyphenated or not.
bool is_tile_name(std::string_view text) {
  // Hyphens are skipped wherever they stand, and exactly 32 hex digits, the 16 bytes of a UUID,
  // must remain. "tile-" alone has 0 digits and fails.
  if (!text.starts_with("tile-")) return false;
  size_t digits = 0;
  for (char c : text.substr(5)) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    ++digits;
  }
  return digits == 32;
}

// Adds the tab and starts its loading, but neither makes it active nor saves the session;
// open_vesk_tab does both, while restore_vesk_tab leaves them to its caller. Returns nothing, and
// adds nothing, when vesks are off.
std::optional<std::uint64_t> append_vesk_tab(App& app, const LocalVeskSource& source, std::optional<std::string> slug,
                                             std::string tile_key, std::string room) {
  VeskAppState& state = vesk_state(app);
  if (!state.sources.enabled) {
    logger.warn("vesks :: vesks are off (there's no data folder), so {} isn't opened",
                base::utf8_lossy(source.folder.string()));
    return std::nullopt;
  }
  Tab tab;
  tab.id = app.next_tab_id++;
  auto payload = make_tab_payload<VeskState>();
  payload->view = view_new(source, std::move(slug), std::move(tile_key));
  payload->view.room = std::move(room);
  payload->view.state_root = state.sources.vesks_folder;
  auto repaint = app.repaint;
  // A delay of zero asks for a frame at once, any other delay for one later.
  payload->view.repaint = [repaint](std::chrono::milliseconds after) {
    if (!repaint) return;
    if (after.count() == 0) repaint->request_repaint();
    else repaint->request_repaint_after(after);
  };
  // The name must be read before the next line moves the payload away.
  tab.title = payload->view.name;
  tab.kind = std::move(payload);
  tab.key = new_tab_key();
  tab.cwd = source.folder.string();
  tab.font_size = app.font_size;
  tab.last_output = std::chrono::steady_clock::now();
  app.tabs.push_back(std::move(tab));
  // The local tab has been moved from, so its values are read through this reference, which holds
  // only until the tab list changes again.
  Tab& added = app.tabs.back();
  logger.info("vesks :: opened {} (tab id={})", base::utf8_lossy(source.folder.string()), added.id);
  // The folder watcher loads it off the window's thread and answers with
  // the build (or why it didn't load), which then reaches the tile; it
  // watches the folder from then on.
  if (state.watcher) state.watcher->send(local_command::Check{source});
  else reload_vesk(app, *vesk_view_of(added));
  return added.id;
}

}  // namespace

// Keeps to one tile per source: an open tile is shown, a closed one still reopenable is brought
// back with its own id, and only then is a new one added. The result is the id of the tile, or
// nothing when none could be added.
std::optional<std::uint64_t> open_vesk_tab(App& app, const LocalVeskSource& source) {
  auto show = [&app](std::size_t position) {
    app.active = position;
    app.command_bar_focused = false;
    // While a tab is zoomed vesk_frame_step hides the other vesks, so the zoom has to move along
    // to the tile being shown.
    if (app.zoomed) app.zoomed = app.tabs[position].id;
    return app.tabs[position].id;
  };
  for (std::size_t i = 0; i < app.tabs.size(); ++i)
    if (const VeskView* view = vesk_view_of(app.tabs[i]); view && view->source == source) return show(i);
  for (const ClosedTabRow& row : reopenable_closed_tabs(app, Clock::now())) {
    // The row says which tab may be reopened but the source is in the held entry, so the two are
    // matched by id. If reopening fails the loop goes on to the next row.
    const bool same = std::ranges::any_of(app.closed_tabs.entries(), [&](const auto& entry) {
      const VeskView* view = vesk_view_of(entry.tab);
      return entry.tab.id == row.id && view && view->source == source;
    });
    if (same && reopen_closed_tab(app, row.id)) return row.id;
  }
  // A new tile uses one name as both its key and its room. A restored tile may have two different
  // ones.
  const std::string tile = "tile-" + new_tab_key();
  auto id = append_vesk_tab(app, source, std::nullopt, tile, tile);
  if (!id) return std::nullopt;
  app.active = app.tabs.size() - 1;
  app.command_bar_focused = false;
  save_session_soon(app);
  return id;
}

const VeskView* vesk_view_of(const Tab& tab) {
  auto* held = std::get_if<TabPayload<VeskState>>(&tab.kind);
  return held && *held ? &(*held)->view : nullptr;
}

// Writes what restore_vesk_tab reads back, and leaves the snapshot of any other tab untouched. The
// tile's key replaces whatever key the snapshot held.
void describe_vesk_tab(const Tab& tab, TabSnapshot& snapshot) {
  const VeskView* view = vesk_view_of(tab);
  if (!view) return;
  snapshot.vesk_folder = base::utf8_lossy(view->source.folder.string());
  if (view->source.module) snapshot.vesk_module = base::utf8_lossy(view->source.module->string());
  // The manifest's slug is known only once a build has loaded; until then the tile's name stands
  // in for it.
  snapshot.vesk_slug = view->build ? view->build->manifest.slug : view->name;
  snapshot.vesk_room = view->room;
  snapshot.key = view->tile_key;
}

// The caller must make sure vesk_folder is set, as it is used without a test. The tile is added
// without becoming active.
std::optional<std::uint64_t> restore_vesk_tab(App& app, const TabSnapshot& snapshot) {
  LocalVeskSource source{std::filesystem::path(*snapshot.vesk_folder), std::nullopt};
  if (snapshot.vesk_module) {
    const std::filesystem::path module(*snapshot.vesk_module);
    // A module is kept only if it lies directly in the folder. With folder /w/clock,
    // /w/clock/a.wasm is kept, while /w/other/a.wasm is dropped and the tile opens from the folder
    // alone.
    if (same_path_components(module.parent_path(), source.folder)) source.module = module;
  }
  // Both fallbacks share one fresh name, so if neither saved value has the right form the tile
  // gets a matching key and room, as a new one does.
  const std::string fresh = "tile-" + new_tab_key();
  std::string room = snapshot.vesk_room && is_tile_name(*snapshot.vesk_room) ? *snapshot.vesk_room : fresh;
  std::string key = snapshot.key && is_tile_name(*snapshot.key) ? *snapshot.key : fresh;
  return append_vesk_tab(app, source, snapshot.vesk_slug, std::move(key), std::move(room));
}

// True means the path names a vesk, not that a tile was opened; with vesks off append_vesk_tab
// logs that itself.
bool open_vesk_folder(App& app, const std::string& path) {
  auto source = vesk_source_of(path);
  if (!source) return false;
  open_vesk_tab(app, *source);
  return true;
}

// Runs once per frame: opens a folder left by put_startup_vesk_folder, brings each view's focus
// and visibility up to date, then lets the host pass answer requests and takes the watcher's
// results. The flags come first because the host pass reads shown_last_frame.
void vesk_frame_step(App& app, Frame& frame) {
  // A minimized window shows no vesk: they all pause.
  const bool minimized = frame.viewport.minimized.value_or(false);
  std::optional<std::string> named;
  {
    std::lock_guard hold(startup_lock);
    named = std::move(startup_folder);
    // Moving from an optional leaves it holding an emptied string, so without the reset the next
    // frame would try to open that as a folder.
    startup_folder.reset();
  }
  if (named) {
    if (!open_vesk_folder(app, *named))
      logger.warn("vesks :: --vesk {}: there's no vesk.json there", base::utf8_lossy(*named));
  }
  VeskAppState& state = vesk_state(app);
  if (!state.sources.enabled) return;
  for (size_t i = 0; i < app.tabs.size(); ++i) {
    VeskView* view = vesk_view_of(app.tabs[i]);
    if (!view) continue;
    view->focused = app.focused && i == app.active && !app.command_bar_focused;
    // A vesk is hidden by a minimized window, by its tab not being placed in the layout, or by
    // another tab being zoomed.
    view->hidden = minimized || !deck::deck_is_placed(app.deck.layout, app.tabs[i].id) ||
                   (app.zoomed && *app.zoomed != app.tabs[i].id);
    // on_screen still tells about the last frame here. It has to be copied, here and to
    // was_on_screen, before it is cleared below, or each tile would count as not drawn.
    view->host.shown_last_frame = view->on_screen;
    if (!view->on_screen) {
      // Not drawn last frame: its events are still taken, so a hidden vesk
      // can't fill its queue, and it is told it isn't seen.
      view_pump_events(*view, false);
      view_release_input(*view);
      // Remembering what was last sent means the message goes out once when the tile disappears,
      // not on every hidden frame.
      if (view->link && view->sent_visible != 0) {
        view->link->send(vesk::command::SetVisible{false});
        view->sent_visible = 0;
      }
      if (view->prompt) {
        view->prompt->focus_field = false;
        view->prompt->was_hidden = true;
      }
      view->prompt_has_focus = false;
      view_answer_consent(*view, true);
    }
    view->was_on_screen = view->on_screen;
    view->on_screen = false;
    // Set anew on each frame, so a title written to a vesk tab elsewhere lasts only until this
    // pass.
    app.tabs[i].title = vesk_tile_title(*view);
  }
  // A closed tile held for reopening is hidden: its vesk pauses, and its
  // events are still taken so its queue can't fill.
  for (auto& entry : app.closed_tabs.entries()) {
    VeskView* view = vesk_view_of(entry.tab);
    if (!view) continue;
    view->hidden = true;
    view->on_screen = false;
    view->host.shown_last_frame = false;
    view_pump_events(*view, false);
    view_release_input(*view);
    view_send_visibility(*view);
    view_answer_consent(*view, true);
  }
  AppBridge bridge(app);
  vesk_host_request(bridge, state.sources.host);
  // Comes last, so a build that arrives now is seen by the host pass in the next frame.
  if (state.watcher) take_source_events(app, state);
}

}  // namespace tolvane::app
