// The vesk picker window.
#include "app/vesk/vesk_picker.hpp"

#include "app/commands/later_targets.hpp"
#include "app/finders/modal.hpp"
#include "app/kit/ui_kit.hpp"
#include "app/kit/widgets.hpp"
#include "app/vesk/vesk_host.hpp"
#include "app/vesk/vesk_store.hpp"
#include "app/window/look.hpp"
#include "base/paths.hpp"
#include "base/ui_text.hpp"
#include "config/theme.hpp"
#include "vesk/folders.hpp"
#include "vesk/host_verbs.hpp"

#include <base/utf8.hpp>
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

namespace tolvane::app {
namespace {

// While the picker is open, each frame turns key presses or clicks into at most one action, and
// carries it out only after the window has been drawn and ended. The drawing functions hand that
// action up as a return value. The close button is the exception: it clears the open flag itself
// and gives no action. The remembered selection counts runnable rows only, so it has to go through
// the frame's list of runnable indices before it can name a catalog entry.
constexpr float row_height = 46.0f;

// The folder is a copy, so the choice doesn't depend on the catalog entry it came from. It is
// filled for Open only; the other kinds leave it empty and nothing reads it.
struct PickerAction {
  enum class Kind : std::uint8_t { Open, ShowFolder, OpenStore } kind = Kind::Open;
  std::filesystem::path folder;
};

struct PickerKeys {
  bool down = false, up = false, enter = false, escape = false;
};

// Flags, not counts: two Down presses within one frame move the selection one row. Releases are
// skipped, so a key acts once for its press and not again when let go.
PickerKeys picker_keys(const FrameInput& input) {
  PickerKeys keys;
  for (const InputEvent& event : input.events) {
    const auto* key = std::get_if<KeyEvent>(&event);
    if (!key || !key->pressed) continue;
    keys.down |= key->key == Key::ArrowDown;
    keys.up |= key->key == Key::ArrowUp;
    keys.enter |= key->key == Key::Enter;
    keys.escape |= key->key == Key::Escape;
  }
  return keys;
}

// The folder the person's own vesks go in.
std::optional<std::filesystem::path> own_vesks_folder() {
  // Only works out the path, without creating or checking the folder. With no config folder there
  // is none, and the caller shows plain words instead.
  auto config = config_dir();
  if (!config) return std::nullopt;
  return *config / "vesks";
}

// Where a row's vesk comes from, and its text size.
std::pair<std::string, float> where_from(const LocalCatalogEntry& entry, const std::filesystem::path& vesks_folder) {
  switch (vesk_source_kind(entry.folder, vesks_folder)) {
    case VeskSourceKind::Builtin: return {"included", 11.0f};
    case VeskSourceKind::Public: return {"installed", 11.0f};
    case VeskSourceKind::Workspace: return {"from your Morvale", 11.0f};
    case VeskSourceKind::Local: break;
  }
  // Only a Local vesk gets here, as the other kinds have returned a fixed word. It shows its
  // folder instead, one point smaller.
  return {safe_label_text(tilde_path(base::utf8_lossy(entry.folder.string())), 120), 10.0f};
}

// One row; true when it was chosen.
bool picker_row(const LocalCatalogEntry& entry, std::size_t index, bool selected, const std::filesystem::path& vesks_folder) {
  const ThemeHandle theme = current_theme();
  const bool runnable = !entry.problem;
  // Every row's button has the same "##vesk-row" name, so the index is what keeps their ids apart,
  // even for two vesks with the same label.
  ImGui::PushID(static_cast<int>(index));
  // The corner is read before the button or spacer moves the cursor on; everything painted below
  // is placed from it.
  const ImVec2 min = ImGui::GetCursorScreenPos();
  // ImGui asserts on an invisible button of zero width, so the width is kept at 1 or more.
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  bool chosen = false;
  bool hovered = false;
  if (runnable) {
    chosen = ImGui::InvisibleButton("##vesk-row", ImVec2(width, row_height));
    hovered = ImGui::IsItemHovered();
    // Pressed from the keyboard while it holds the focus.
    if (ImGui::IsItemFocused() && ImGui::IsKeyPressed(ImGuiKey_Space, false)) chosen = true;
  } else {
    // A vesk with a problem takes the same height but has no button, so it can't be hovered or
    // chosen.
    ImGui::Dummy(ImVec2(width, row_height));
  }
  const ImVec2 max(min.x + width, min.y + row_height);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  // The draw list paints in the order of the calls, so the highlight has to come before the texts
  // it lies under.
  if (runnable && (selected || hovered)) painter->AddRectFilled(min, max, paint(theme->neon.scaled(0.14f)), 2.0f);
  ImFont* font = mono_font();
  std::string title = safe_label_text(entry.label, 60);
  if (!entry.version.empty()) title += "  v" + entry.version;
  painter->AddText(font, 14.0f, ImVec2(min.x + 8.0f, min.y + 4.0f), paint(runnable ? theme->fg_bright : theme->fg_muted),
                   title.c_str());
  // Both texts would sit at the same height, so a problem takes the place of the description.
  if (entry.problem) {
    const std::string problem = safe_label_text(*entry.problem, 110);
    painter->AddText(font, 12.0f, ImVec2(min.x + 8.0f, min.y + 22.0f), paint(theme->amber), problem.c_str());
  } else if (entry.description) {
    const std::string description = safe_label_text(*entry.description, 110);
    painter->AddText(font, 12.0f, ImVec2(min.x + 8.0f, min.y + 22.0f), paint(theme->fg_muted), description.c_str());
  }
  const auto [from, size] = where_from(entry, vesks_folder);
  // The text is measured to align it right: with the row ending at 600 and a text 50 wide, it
  // starts at 542.
  const float from_width = text_width(font, size, from);
  painter->AddText(font, size, ImVec2(max.x - 8.0f - from_width, min.y + 6.0f), paint(theme->fg_ghost), from.c_str());
  if (runnable && selected) ImGui::SetScrollHereY(0.5f);
  ImGui::PopID();
  return chosen;
}

// The selection is an index into `runnable`, which holds catalog indices. With runnable rows 0, 2
// and 5, selection 1 highlights catalog row 2. With none, the highlighted index is the catalog's
// size, which no row has.
std::optional<PickerAction> vesk_picker_list(const VeskAppState& state, std::size_t selection,
                                        const std::vector<std::size_t>& runnable) {
  const ThemeHandle theme = current_theme();
  std::optional<PickerAction> action;
  // No catalog means that no scan has come in yet, which is told apart from a scan that found
  // nothing.
  if (!state.local_catalog) vesk_text(12.0f, theme->fg_ghost, "looking…");
  else if (state.local_catalog->empty())
    vesk_text(13.0f, theme->fg_bright,
              "No vesks yet. Find some in the vesk store, or put a vesk's folder in the vesks folder.");
  if (!state.local_catalog) return action;
  const LocalCatalog& catalog = *state.local_catalog;
  // No row is selected while none can run.
  const std::size_t selected_row = runnable.empty() ? catalog.size() : runnable[std::min(selection, runnable.size() - 1)];
  for (std::size_t i = 0; i < catalog.size(); ++i)
    if (picker_row(catalog[i], i, selected_row == i, state.sources.vesks_folder))
      action = PickerAction{PickerAction::Kind::Open, catalog[i].folder};
  return action;
}

// "close": the picker closes without a choice.
void vesk_picker_close_button(VeskAppState& state) {
  // Starts 64 before the right edge. In a narrower window the offset becomes 0, which ImGui takes
  // as straight after the previous item.
  ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - 64.0f, 0.0f));
  if (hint_button("close", "esc", 13.0f, std::nullopt).clicked) state.picker_open = false;
}

std::optional<PickerAction> vesk_picker_footer(VeskAppState& state) {
  std::optional<PickerAction> action;
  // Counted again each frame from the store's state, so the label follows a new listing or install
  // without any notice being sent.
  const std::size_t updates = updates_waiting(state.store.installed, state.store.listings);
  const std::string store_label =
      updates == 0 ? std::string("vesk store…") : fmt::format("vesk store ({} to update)…", updates);
  if (hint_button(store_label, "find vesks to install, and keep yours up to date (⌘⇧S)", 13.0f, std::nullopt).clicked)
    action = PickerAction{PickerAction::Kind::OpenStore, {}};
  ImGui::SameLine();
  if (hint_button("show vesks folder", "open the folder a vesk of your own goes in", 13.0f, std::nullopt).clicked)
    action = PickerAction{PickerAction::Kind::ShowFolder, {}};
  vesk_picker_close_button(state);
  return action;
}

std::optional<PickerAction> vesk_picker_ui(VeskAppState& state, const ModalSize& size,
                                           const std::vector<std::size_t>& runnable) {
  const ThemeHandle theme = current_theme();
  std::optional<PickerAction> action;
  vesk_text(16.0f, theme->magenta, "// vesks");
  vesk_text(12.0f, theme->fg_muted,
            "Small apps that draw in a tile. Open one to run it here; a new build of one of your own swaps in as "
            "soon as it's saved.");
  ImGui::Separator();
  // EndChild has to be called even when BeginChild returns false. The 150 is kept back for the
  // texts and the footer: a height of 480 leaves the list 330.
  if (ImGui::BeginChild("##vesk-picker-list", ImVec2(0.0f, std::max(size.height - 150.0f, 80.0f)), false))
    action = vesk_picker_list(state, state.picker_selection, runnable);
  ImGui::EndChild();
  ImGui::Separator();
  // A footer click replaces a row's choice made in the same frame.
  if (auto chosen = vesk_picker_footer(state)) action = chosen;
  const auto vesks_folder = own_vesks_folder();
  const std::string where =
      vesks_folder ? tilde_path(base::utf8_lossy(vesks_folder->string())) : std::string("the vesks folder");
  vesk_text(11.0f, theme->fg_ghost,
            fmt::format("Making a vesk? Put its folder in {}, or drop its vesk.json on the window, and it shows up "
                        "here.",
                        where));
  return action;
}

}  // namespace

// Adding `count` before taking 1 away keeps the unsigned value from going below zero: among 5
// rows, Up from 0 gives (0 + 5 - 1) % 5 = 4, and Down from 4 gives 0. Down and Up together cancel
// out. A count of 0 returns early, as the remainder would divide by zero.
std::size_t vesk_picker_move(std::size_t selection, std::size_t count, bool down, bool up) {
  if (count == 0) return selection;
  selection = std::min(selection, count - 1);
  if (down) selection = (selection + 1) % count;
  if (up) selection = (selection + count - 1) % count;
  return selection;
}

bool vesk_picker_shown(const App& app) { return app.vesks && app.vesks->picker_open; }

// Does nothing until the vesk state exists.
void open_vesk_picker(App& app) {
  if (!app.vesks) return;
  app.vesks->picker_open = true;
}

void vesk_picker_step(App& app, Frame& frame) {
  if (!app.vesks || !app.vesks->picker_open) return;
  VeskAppState& state = *app.vesks;
  const PickerKeys keys = picker_keys(frame.input);
  // Escape comes before the other keys: with Enter in the same frame, the picker closes and
  // nothing opens.
  if (keys.escape) {
    state.picker_open = false;
    take_answer_keys(frame.input);
    return;
  }
  // Built anew each frame, so its indices fit the catalog as it is now, whatever an earlier scan
  // held.
  std::vector<std::size_t> runnable;
  if (state.local_catalog)
    for (std::size_t i = 0; i < state.local_catalog->size(); ++i)
      if (!(*state.local_catalog)[i].problem) runnable.push_back(i);
  std::optional<PickerAction> action;
  if (!runnable.empty()) {
    // Has to run before the lookup below, since it brings a selection left from a longer list into
    // range. Down and Enter in one frame open the row moved to.
    state.picker_selection = vesk_picker_move(state.picker_selection, runnable.size(), keys.down, keys.up);
    if (keys.enter) action = PickerAction{PickerAction::Kind::Open, (*state.local_catalog)[runnable[state.picker_selection]].folder};
  }
  // Done even when no row can run and Enter has opened nothing.
  if (keys.enter) take_answer_keys(frame.input);

  // A choice made with Enter skips the window for this frame; otherwise the drawing may supply
  // one.
  if (!action) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ModalSize size = modal_size(viewport->Size.x, viewport->Size.y, 620.0f, 480.0f);
    begin_modal_window({"vesks", size, current_theme()->neon, true, 80.0f});
    action = vesk_picker_ui(state, size, runnable);
    end_modal_window();
  }
  if (!action) return;
  // Closed before the action runs, and the action runs after end_modal_window, so tabs and other
  // windows aren't opened in the middle of drawing this one.
  state.picker_open = false;
  switch (action->kind) {
    case PickerAction::Kind::Open: open_vesk_tab(app, LocalVeskSource{action->folder, std::nullopt}); break;
    case PickerAction::Kind::ShowFolder: open_vesks_folder(app); break;
    case PickerAction::Kind::OpenStore: open_vesk_store(app); break;
  }
}

}  // namespace tolvane::app
