// Vesk tiles in the application: opening, loading, the per-frame host pass.
#include "app/vesk/vesk_host.hpp"

#include "app/commands/later_targets.hpp"
#include "app/deck/close_tabs.hpp"
#include "app/deck/deck_actions.hpp"
#include "app/deck/open_tabs.hpp"
#include "app/vesk/registry_access.hpp"
#include "base/log.hpp"
#include "base/ui_text.hpp"
#include <base/utf8.hpp>
#include "deck/deck.hpp"
#include "shell/shell_session.hpp"
#include "shell/shell_tab.hpp"
#include "shell/tab_key.hpp"
#include "vesk/folders.hpp"
#include "vesk/vesk_state.hpp"

#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace tolvane::app {
namespace {

const log::Target logger{"tolvane::app::vesks"};

std::mutex startup_lock;
std::optional<std::string> startup_folder;

std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::string(home);
}

VeskAppState& vesk_state(App& app) {
  if (!app.vesks) {
    app.vesks = std::make_shared<VeskAppState>();
    VeskSourcesOptions options;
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

std::string tile_kind(const Tab& tab) {
  if (const ShellSession* shell = tab.shell()) return std::holds_alternative<LocalPty>(shell->link) ? "shell" : "machine";
  if (tab.holds<ViewerState>()) return "viewer";
  if (tab.holds<AgentState>()) return "agent";
  if (tab.holds<DaemonState>()) return "daemon";
  return "vesk";
}

// What the host pass may do to the application.
class AppBridge final : public VeskHostApp {
 public:
  explicit AppBridge(App& app) : app_(app) {}

  std::vector<HostTab> open_tabs() override {
    std::vector<HostTab> out;
    for (Tab& tab : app_.tabs) {
      HostTab host;
      host.id = tab.id;
      const ShellSession* shell = tab.shell();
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
  std::optional<size_t> focused_index() override {
    if (app_.command_bar_focused || app_.active >= app_.tabs.size()) return std::nullopt;
    return app_.active;
  }
  bool shell_at_prompt(uint64_t id) override {
    Tab* tab = find(id);
    return tab && tab->shell() && shell_is_foreground(*tab);
  }
  void pty_write(uint64_t id, std::string_view bytes) override {
    if (Tab* tab = find(id); tab && tab->shell()) tolvane::pty_write(tab->shell()->link, bytes);
  }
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
  nlohmann::json host_verb_read(HostVerb verb) override {
    switch (verb) {
      case HostVerb::TilesList: {
        nlohmann::json tiles = nlohmann::json::array();
        for (size_t i = 0; i < app_.tabs.size() && i < 64; ++i) {
          const Tab& tab = app_.tabs[i];
          const std::string kind = tile_kind(tab);
          nlohmann::json row{{"id", tab.id},
                             {"kind", kind},
                             {"title", safe_label_text(tab_title(tab), 120)},
                             {"hot", i == app_.active},
                             {"minimized", !deck::deck_is_placed(app_.deck.layout, tab.id) &&
                                               deck::deck_in_tray(app_.deck.layout, tab.id)}};
          if (kind == "shell" && tab.cwd) {
            std::string folder = safe_label_text(tilde_path(*tab.cwd), 10000);
            row["cwd"] = folder;
          }
          tiles.push_back(std::move(row));
        }
        return {{"tiles", tiles}};
      }
      // The agents side is not in this program yet: empty answers.
      case HostVerb::AgentsList:
        return {{"ready", false}, {"working", 0}, {"waiting", 0}, {"agents", nlohmann::json::array()}};
      case HostVerb::ActivityRecent:
        return {{"on", false}, {"message", "the activity stream is off"}, {"entries", nlohmann::json::array()}};
      case HostVerb::MetersRead: return {{"on", false}, {"message", "the meters are off"}};
      default: return nlohmann::json::object();
    }
  }
  bool vesks_paused() override { return false; }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::optional<std::string> home() override { return home_folder(); }
  void attach_instance(VeskTileView& tile, const ServableRequirements& servable) override {
    for (Tab& tab : app_.tabs)
      if (VeskView* view = vesk_view_of(tab); view && &view->host == &tile && view->build)
        view_attach_instance(*view, view->build, StartResult{StartResult::Granted{servable}});
  }
  void watch_folders(const std::vector<LocalVeskSource>& sources) override {
    if (app_.vesks && app_.vesks->watcher) app_.vesks->watcher->send(local_command::SetSources{sources});
  }
  void read_again(const LocalVeskSource& source) override {
    for (Tab& tab : app_.tabs)
      if (VeskView* view = vesk_view_of(tab); view && view->source == source) reload_vesk(app_, *view);
  }

 private:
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
  for (LocalSourceEvent& event : state.watcher->drain()) {
    if (auto* catalog = std::get_if<LocalCatalogEvent>(&event)) {
      state.local_catalog = std::move(catalog->catalog);
      continue;
    }
    LocalCheckResult& result = std::get<LocalCheckResult>(event);
    // Every tile of the vesk: in open tabs, and in closed ones still held.
    std::vector<VeskView*> views;
    for (Tab& tab : app.tabs)
      if (VeskView* view = vesk_view_of(tab)) views.push_back(view);
    for (auto& entry : app.closed_tabs.entries())
      if (VeskView* view = vesk_view_of(entry.tab)) views.push_back(view);
    size_t told = 0;
    for (VeskView* view : views) {
      if (view->source != result.source) continue;
      if (auto* build = std::get_if<VeskBuild>(&result.result)) {
        // The build the tile already runs (or waits to run) needs nothing.
        const bool same = view->build && same_build(*view->build, **build) && !view->load_error;
        const bool pending = view->pending_review && same_build(*view->pending_review->build, **build);
        if (same || pending) continue;
        attach_build(app, *view, *build);
      } else {
        const std::string& error = std::get<std::string>(result.result);
        if (view->build) view->swap_error = error;
        else view->load_error = error;
        if (view->repaint) view->repaint(std::chrono::milliseconds(0));
      }
      ++told;
    }
    if (result.automatic && told > 0)
      logger.info("vesks :: {} changed; {} tile(s) told", base::utf8_lossy(result.source.folder.string()), told);
  }
}

}  // namespace

bool vesk_window_open(const App& app) { return app.vesks && (app.vesks->store.open || app.vesks->picker_open); }

void put_startup_vesk_folder(std::string folder) {
  std::lock_guard hold(startup_lock);
  startup_folder = std::move(folder);
}

VeskView* vesk_view_of(Tab& tab) {
  auto* held = std::get_if<TabPayload<VeskState>>(&tab.kind);
  return held && *held ? &(*held)->view : nullptr;
}

namespace {

bool regular_manifest_in(const std::filesystem::path& folder) {
  std::error_code error;
  return std::filesystem::is_regular_file(folder / "vesk.json", error);
}

bool has_wasm_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return false;
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == "wasm";
}

std::filesystem::path canonical_or_given(const std::filesystem::path& folder) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(folder, error);
  return error ? folder : canonical;
}

}  // namespace

std::optional<LocalVeskSource> vesk_source_of(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error) return std::nullopt;
  if (std::filesystem::is_directory(status)) {
    if (!regular_manifest_in(path)) return std::nullopt;
    return LocalVeskSource{canonical_or_given(path), std::nullopt};
  }
  if (!std::filesystem::is_regular_file(status) || !path.has_parent_path()) return std::nullopt;
  const std::filesystem::path parent = path.parent_path();
  if (path.filename() == "vesk.json") return LocalVeskSource{canonical_or_given(parent), std::nullopt};
  if (!has_wasm_extension(path)) return std::nullopt;
  if (regular_manifest_in(parent)) {
    const auto folder = canonical_or_given(parent);
    return LocalVeskSource{folder, folder / path.filename()};
  }
  if (parent.filename() == "dist" && parent.has_parent_path() && regular_manifest_in(parent.parent_path()))
    return LocalVeskSource{canonical_or_given(parent.parent_path()), std::nullopt};
  return std::nullopt;
}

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

void attach_build(App& app, VeskView& view, VeskBuild build) {
  VeskAppState& state = vesk_state(app);
  VeskOrigin origin{VeskOrigin::Folder{view.source.folder}};
  if (auto* folder = std::get_if<vesk::BundleOrigin::Folder>(&build->origin.value))
    origin.value = VeskOrigin::Folder{folder->path};
  ReviewDecision decision = review_vesk_grant(state.sources.host.grants.records, origin, build->manifest,
                                              state.sources.vesks_folder, home_folder());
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
  if (!text.starts_with("tile-")) return false;
  size_t digits = 0;
  for (char c : text.substr(5)) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    ++digits;
  }
  return digits == 32;
}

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
  payload->view.repaint = [repaint](std::chrono::milliseconds after) {
    if (!repaint) return;
    if (after.count() == 0) repaint->request_repaint();
    else repaint->request_repaint_after(after);
  };
  tab.title = payload->view.name;
  tab.kind = std::move(payload);
  tab.key = new_tab_key();
  tab.cwd = source.folder.string();
  tab.font_size = app.font_size;
  tab.last_output = std::chrono::steady_clock::now();
  app.tabs.push_back(std::move(tab));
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

std::optional<std::uint64_t> open_vesk_tab(App& app, const LocalVeskSource& source) {
  auto show = [&app](std::size_t position) {
    app.active = position;
    app.command_bar_focused = false;
    if (app.zoomed) app.zoomed = app.tabs[position].id;
    return app.tabs[position].id;
  };
  for (std::size_t i = 0; i < app.tabs.size(); ++i)
    if (const VeskView* view = vesk_view_of(app.tabs[i]); view && view->source == source) return show(i);
  for (const ClosedTabRow& row : reopenable_closed_tabs(app, Clock::now())) {
    const bool same = std::ranges::any_of(app.closed_tabs.entries(), [&](const auto& entry) {
      const VeskView* view = vesk_view_of(entry.tab);
      return entry.tab.id == row.id && view && view->source == source;
    });
    if (same && reopen_closed_tab(app, row.id)) return row.id;
  }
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

void describe_vesk_tab(const Tab& tab, TabSnapshot& snapshot) {
  const VeskView* view = vesk_view_of(tab);
  if (!view) return;
  snapshot.vesk_folder = base::utf8_lossy(view->source.folder.string());
  if (view->source.module) snapshot.vesk_module = base::utf8_lossy(view->source.module->string());
  snapshot.vesk_slug = view->build ? view->build->manifest.slug : view->name;
  snapshot.vesk_room = view->room;
  snapshot.key = view->tile_key;
}

std::optional<std::uint64_t> restore_vesk_tab(App& app, const TabSnapshot& snapshot) {
  LocalVeskSource source{std::filesystem::path(*snapshot.vesk_folder), std::nullopt};
  if (snapshot.vesk_module) {
    const std::filesystem::path module(*snapshot.vesk_module);
    if (same_path_components(module.parent_path(), source.folder)) source.module = module;
  }
  const std::string fresh = "tile-" + new_tab_key();
  std::string room = snapshot.vesk_room && is_tile_name(*snapshot.vesk_room) ? *snapshot.vesk_room : fresh;
  std::string key = snapshot.key && is_tile_name(*snapshot.key) ? *snapshot.key : fresh;
  return append_vesk_tab(app, source, snapshot.vesk_slug, std::move(key), std::move(room));
}

bool open_vesk_folder(App& app, const std::string& path) {
  auto source = vesk_source_of(path);
  if (!source) return false;
  open_vesk_tab(app, *source);
  return true;
}

void vesk_frame_step(App& app, Frame& frame) {
  // A minimized window shows no vesk: they all pause.
  const bool minimized = frame.viewport.minimized.value_or(false);
  std::optional<std::string> named;
  {
    std::lock_guard hold(startup_lock);
    named = std::move(startup_folder);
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
    view->hidden = minimized || !deck::deck_is_placed(app.deck.layout, app.tabs[i].id) ||
                   (app.zoomed && *app.zoomed != app.tabs[i].id);
    view->host.shown_last_frame = view->on_screen;
    if (!view->on_screen) {
      // Not drawn last frame: its events are still taken, so a hidden vesk
      // can't fill its queue, and it is told it isn't seen.
      view_pump_events(*view, false);
      view_release_input(*view);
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
  if (state.watcher) take_source_events(app, state);
}

}  // namespace tolvane::app
