// Viewer tabs: building one around a loaded document, opening it in the
// deck, and drawing its body (a picture fitted to the tile with its size
// under it, a markdown document, or plain text).
#pragma once

#include "app/app.hpp"
#include "viewer/viewer_state.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tolvane::app {

// What a viewer tab shows: the file's path (none for an in-memory
// document), its content and the fit switch; no texture yet.
struct ViewerDocument {
  std::optional<std::string> path;
  ViewerContent content;
  bool fit = true;
};

// A tab of the viewer kind with the next fields every new tab has; its
// title is `title`, else the file's name, else the kind of content.
Tab viewer_tab_new(std::uint64_t id, ViewerDocument document, std::optional<std::string> title,
                   std::optional<std::string> cwd, float font_size);

// Appends a viewer tab and, with `focus`, brings it to the front.
void spawn_viewer_tab(App& app, ViewerDocument document, std::optional<std::string> title,
                      std::optional<std::string> cwd, bool focus);

// Draws the viewer's document in `area`, inside a scroll area of its own;
// the first frame that shows a picture uploads it as a texture, once.
void viewer_body(ViewerState& viewer, std::uint64_t tab_id, const Rect& area, float font_size);

// The viewer header's line: the kind's mark, two blanks and the file's
// path with the home folder as "~" ("(in-memory)" without a file). The
// marks are the font's own glyphs: "▣" a picture, "M↓" markdown, "≡" text.
std::string viewer_header_text(const ViewerState& viewer);

// The fit toggle's label: the mode a click switches to.
std::string_view viewer_fit_label(bool fit);

// The header row of a viewer tile, in `ink` (muted); a picture gets the
// fit toggle under it. Answers the height it took.
float viewer_tile_header(ViewerState& viewer);

// The fit toggle: "1:1" while the picture fits the tile, "fit" while shown
// one pixel per point; a click flips `fit`.
void viewer_fit_toggle(bool& fit);

// A rounded size: to the nearest 1/32 of a point.
float rounded_size(float size);

}  // namespace tolvane::app
