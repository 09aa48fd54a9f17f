// Opening shell tabs and renaming tabs.
#include "app/deck/open_tabs.hpp"

#include "base/log.hpp"
#include "shell/shell_session.hpp"
#include "shell/shell_tab.hpp"

#include <base/white_space.hpp>

namespace tolvane::app {
namespace {

// Opens shell tabs and renames tabs, working directly on App. new_tab picks the folder and hands
// over to open_shell_tab, which adds the tab and makes it active. A rename has two steps joined by
// app.rename: begin_tab_rename fills it and apply_tab_rename uses it up.
const log::Target logger{"tolvane::app::tabs"};

// The pointer goes into app.tabs and is good only until that vector changes.
Tab* find_tab(App& app, std::uint64_t id) {
  for (Tab& tab : app.tabs)
    if (tab.id == id) return &tab;
  return nullptr;
}

}  // namespace

Waker waker_for(const RepaintHandle& repaint) {
  // Captures the handle by value, so the callback may outlive this call.
  return [repaint] {
    if (repaint) repaint->request_repaint();
  };
}

void open_shell_tab(App& app, const RepaintHandle& repaint, std::optional<std::string> cwd,
                    std::optional<std::string> command) {
  auto tab = spawn_shell_tab(app.next_tab_id, waker_for(repaint), std::move(cwd), std::move(command),
                             app.font_size);
  // A failed spawn returns before App is touched, so the id stays free for the next try.
  if (!tab) {
    logger.error("failed to spawn tab: {}", tab.error());
    return;
  }
  // Must come before the tab is moved into the list, as it reads the title and folder.
  send_tab_signal(app.companion, TabOpened{tab->title, tab->cwd});
  tab->shell()->observer = app.companion;
  ++app.next_tab_id;
  app.tabs.push_back(std::move(*tab));
  app.active = app.tabs.size() - 1;
  app.command_bar_focused = false;
}

void new_tab(App& app, const RepaintHandle& repaint) {
  std::optional<std::string> cwd;
  if (app.active < app.tabs.size()) cwd = app.tabs[app.active].cwd;
  open_shell_tab(app, repaint, std::move(cwd), std::nullopt);
}

void begin_tab_rename(App& app, std::uint64_t tab_id) {
  PendingRename rename{tab_id, {}};
  if (const Tab* tab = find_tab(app, tab_id)) rename.buffer = tab->user_title ? *tab->user_title : tab_title(*tab);
  app.rename = std::move(rename);
}

void apply_tab_rename(App& app) {
  if (!app.rename) return;
  PendingRename rename = std::move(*app.rename);
  // Cleared before the lookup, so the rename ends even if its tab is gone.
  app.rename.reset();
  Tab* tab = find_tab(app, rename.tab_id);
  if (!tab) return;
  std::string_view name = ::base::trim_white_space(rename.buffer);
  // A blank name removes the user's title.
  if (name.empty()) tab->user_title.reset();
  else tab->user_title = std::string(name);
}

}  // namespace tolvane::app
