// Viewer tabs: construction and opening.
#include "app/viewer/viewer_tab.hpp"

#include "shell/tab_key.hpp"
#include "viewer/viewer_load.hpp"

#include <cmath>

namespace tolvane::app {

// Scaling by 32 is exact in binary, so std::round does the only rounding, with halves going away
// from zero: 13.3 becomes 425.6, then 426, and 426 / 32 gives 13.3125.
float rounded_size(float size) { return std::round(size * 32.0f) / 32.0f; }

Tab viewer_tab_new(std::uint64_t id, ViewerDocument document, std::optional<std::string> title,
                   std::optional<std::string> cwd, float font_size) {
  Tab tab;
  tab.id = id;
  auto state = make_tab_payload<ViewerState>();
  state->path = std::move(document.path);
  state->content = std::move(document.content);
  state->fit = document.fit;
  // Reads the path and content from `state`, because `document` has already been moved from, and
  // must run before the next line gives `state` to the tab.
  tab.title = title ? std::move(*title) : viewer::viewer_title(state->path, state->content);
  tab.kind = std::move(state);
  tab.key = new_tab_key();
  tab.cwd = std::move(cwd);
  tab.font_size = font_size;
  tab.last_output = std::chrono::steady_clock::now();
  return tab;
}

void spawn_viewer_tab(App& app, ViewerDocument document, std::optional<std::string> title,
                      std::optional<std::string> cwd, bool focus) {
  Tab tab = viewer_tab_new(app.next_tab_id++, std::move(document), std::move(title), std::move(cwd), app.font_size);
  app.tabs.push_back(std::move(tab));
  if (focus) {
    // The new tab's index, right only after the push_back above.
    app.active = app.tabs.size() - 1;
    app.command_bar_focused = false;
  }
}

}  // namespace tolvane::app
