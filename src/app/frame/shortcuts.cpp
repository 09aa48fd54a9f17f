// The shortcut table's rows and the actions they run.
#include "app/frame/shortcuts.hpp"

#include "app/commands/companion_switches.hpp"
#include "app/commands/later_targets.hpp"
#include "app/deck/close_tabs.hpp"
#include "app/deck/deck_actions.hpp"
#include "app/deck/open_tabs.hpp"
#include "app/dock/dock.hpp"
#include "app/finders/finder_windows.hpp"
#include "base/log.hpp"
#include "input/keys.hpp"
#include "shell/shell_session.hpp"

#include <array>
#include <cmath>

namespace tolvane::app {
namespace {

// Turns one frame's key events into changes of tabs, deck and settings. run_shortcut_table goes
// through the head rows, the arrows, the digits and the tail rows in that order; a matched row
// goes to run_action, while arrows and digits have their own handlers. Most deck actions start
// from the active tab's id and do nothing without one. Double taps are recognised across frames
// through app.deck.last_arrow, and command_bar_focused decides whether a steering arrow moves
// between tiles or just leaves the bar.
const log::Target tray_log{"tolvane::app::tray"};
const log::Target deck_log{"tolvane::app::deck"};

// No flag set means ⌘ alone, as ⌘ is implied in each of these sets.
constexpr Modifiers cmd{};
constexpr Modifiers cmd_shift{.shift = true};
constexpr Modifiers cmd_alt{.alt = true};
constexpr Modifiers cmd_alt_shift{.alt = true, .shift = true};

using enum ShortcutAction;

// A chord the table names is the window's even before its action is built:
// it must never reach a shell as a control character.
constexpr std::array head_rows{
    Shortcut{cmd_shift, Key::W, Swallow, "⌘⇧W"},
    Shortcut{cmd_shift, Key::M, Swallow, "⌘⇧M"},  // attach to a machine (to come)
    Shortcut{cmd_shift, Key::J, ToggleCommandBar, "⌘⇧J"},
    Shortcut{cmd_shift, Key::E, TalkToCompanion, "⌘⇧E"},
    Shortcut{cmd_shift, Key::A, ToggleAgentsPanel, "⌘⇧A"},
    Shortcut{cmd_shift, Key::Enter, ToggleColumn, "⌘⇧↵"},
    Shortcut{cmd_alt, Key::M, UnminimizeLast, "⌘⌥M"},
    Shortcut{cmd, Key::M, Minimize, "⌘M"},
    Shortcut{cmd_shift, Key::T, ReopenClosed, "⌘⇧T"},
    Shortcut{cmd_shift, Key::Y, ToggleActivity, "⌘⇧Y"},
    Shortcut{cmd_shift, Key::U, ToggleMeters, "⌘⇧U"},
    Shortcut{cmd_shift, Key::S, OpenVeskStore, "⌘⇧S"},
    Shortcut{cmd, Key::T, NewTab, "⌘T"},
    Shortcut{cmd, Key::W, CloseTab, "⌘W"},
    Shortcut{cmd, Key::P, OpenSwitcher, "⌘P"},
    Shortcut{cmd, Key::Comma, OpenSettings, "⌘,"},
    Shortcut{cmd, Key::E, CompanionTab, "⌘E"},
    Shortcut{cmd_shift, Key::CloseBracket, FocusNext, "⌘⇧]"},
    Shortcut{cmd_shift, Key::OpenBracket, FocusPrevious, "⌘⇧["},
    Shortcut{cmd, Key::J, FocusCommandBar, "⌘J"},
};

// Plus and Equals both enlarge the text, so the chord works whichever of the two keys the keyboard
// reports.
constexpr std::array tail_rows{
    Shortcut{cmd, Key::Plus, TextBigger, "⌘+"},
    Shortcut{cmd, Key::Equals, TextBigger, "⌘="},
    Shortcut{cmd, Key::Minus, TextSmaller, "⌘-"},
    Shortcut{cmd, Key::Num0, TextReset, "⌘0"},
    Shortcut{cmd, Key::K, OpenPalette, "⌘K"},
    Shortcut{cmd, Key::G, OpenAgentPicker, "⌘G"},
    Shortcut{cmd, Key::B, TogglePixelMode, "⌘B"},
    Shortcut{cmd, Key::Enter, ToggleZoom, "⌘↵"},
    Shortcut{cmd_shift, Key::L, NextPreset, "⌘⇧L"},
    Shortcut{cmd_shift, Key::D, RedealPreset, "⌘⇧D"},
};

// Two presses of one steering arrow closer than this are a double tap.
constexpr auto double_tap = std::chrono::milliseconds(350);
// How much of its share one resize chord moves.
constexpr float resize_step = 0.1f;

void set_font(App& app, float size) { set_terminal_font_size(app, size); }

// Runs after the chord has left the input, so an action that finds nothing to do still keeps its
// keys from the terminal.
void run_action(App& app, ShortcutAction action) {
  switch (action) {
    // Nothing to do here: consuming the chord was the whole purpose.
    case Swallow: break;
    case OpenSettings: open_settings(app); break;
    case OpenVeskStore: open_vesk_store(app); break;
    case ToggleCommandBar:
      app.command_bar_shown = !app.command_bar_shown;
      // A hidden bar must not keep the keyboard. Showing it again does not give it the focus;
      // FocusCommandBar does that.
      if (!app.command_bar_shown) app.command_bar_focused = false;
      break;
    case ToggleColumn:
      if (auto id = active_tab_id(app)) toggle_column(app, *id);
      break;
    case UnminimizeLast: unminimize_last(app); break;
    case Minimize:
      if (auto id = active_tab_id(app)) minimize_tab(app, *id);
      break;
    case ReopenClosed: reopen_newest_closed(app); break;
    case NewTab: new_tab(app, app.repaint); break;
    case CloseTab:
      // close_tab takes an index, and with no tabs app.active refers to nothing.
      if (!app.tabs.empty()) close_tab(app, app.active);
      break;
    case FocusNext: focus_step(app, 1); break;
    case FocusPrevious: focus_step(app, -1); break;
    case FocusCommandBar:
      app.command_bar_shown = true;
      app.command_bar_focused = true;
      break;
    case TextBigger: set_font(app, stepped_font_size(app.font_size, 1)); break;
    case TextSmaller: set_font(app, stepped_font_size(app.font_size, -1)); break;
    // Goes back to the size in the settings, which the bigger and smaller steps leave alone
    // because they change only app.font_size.
    case TextReset: set_font(app, app.settings.font_size); break;
    case TogglePixelMode:
      // While the look is locked the chord is still consumed but changes nothing.
      if (app.settings.pixie_unlocked) {
        app.settings.pixie_active = !app.settings.pixie_active;
        // A failed save keeps the look for this run.
        if (auto saved = save_app_settings(app.settings); !saved)
          deck_log.warn("settings :: could not save the pixie look: {}", saved.error().message);
      }
      break;
    case ToggleActivity: toggle_activity_panel(app); break;
    case ToggleMeters: toggle_metrics_panel(app); break;
    case ToggleAgentsPanel: save_agents_panel(app, !app.settings.agents_panel); break;
    case OpenAgentPicker: open_agent_picker(app); break;
    case ToggleZoom: toggle_zoom(app); break;
    case NextPreset: apply_deck_preset(app, deck::next_preset(app.deck.preset)); break;
    case RedealPreset:
      // Applies the preset already in force once more, where NextPreset moves on to the following
      // one.
      apply_deck_preset(app, app.deck.preset);
      deck_log.info("deck :: re-dealt the {} layout", deck::preset_name(app.deck.preset));
      break;
    case OpenSwitcher: open_switcher(app); break;
    case OpenPalette: open_palette(app); break;
    // The companion's face does not float yet, so talking opens its tab.
    case TalkToCompanion:
    // Both chords share this branch; only TalkToCompanion passes true to open_assistant_tab.
    // Without a companion, either one turns the daemon on instead.
    case CompanionTab:
      if (app.companion) open_assistant_tab(app, action == TalkToCompanion);
      else daemon_turn_on(app);
      break;
  }
}

// ---- the arrow family ----

Key arrow_key(deck::Direction direction) {
  switch (direction) {
    case deck::Direction::Left: return Key::ArrowLeft;
    case deck::Direction::Right: return Key::ArrowRight;
    case deck::Direction::Up: return Key::ArrowUp;
    case deck::Direction::Down: return Key::ArrowDown;
  }
  return Key::ArrowLeft;
}

bool horizontal(deck::Direction direction) {
  return direction == deck::Direction::Left || direction == deck::Direction::Right;
}

// Changes the active tile's share by one step: a cell's width within its row, the height of the
// whole row, or a column's width.
void resize_active(App& app, deck::Direction direction) {
  auto id = active_tab_id(app);
  if (!id) return;
  deck::Deck& layout = app.deck.layout;
  auto place = deck::deck_place_of(layout, *id);
  if (!place) return;  // minimized tiles do not resize
  // Left and Up give −0.1, Right and Down +0.1.
  const float change = direction == deck::Direction::Left || direction == deck::Direction::Up ? -resize_step
                                                                                               : resize_step;
  if (const auto* cell = std::get_if<deck::CellPlace>(&*place)) {
    if (horizontal(direction)) deck::deck_nudge_cell(layout.rows, *id, change);
    else deck::deck_nudge_row(layout.rows, cell->row, change);
  } else {
    // A column can only be resized sideways, so Up and Down leave it as it is.
    if (!horizontal(direction)) return;
    const auto& column = layout.columns[std::get<deck::ColumnPlace>(*place).index];
    // The sign turns for a right-hand column: Left passes +0.1 and Right −0.1, so the arrow
    // follows the edge that faces the grid.
    deck::deck_nudge_column(layout, *id, column.side == deck::Side::Right ? -change : change);
  }
  save_session_soon(app);
}

// Left and Right swap the tile with its neighbour in the row. Up and Down take it out of its row
// and put it at the end of the adjacent row, or into a new row of its own at the grid's edge.
void move_active(App& app, deck::Direction direction) {
  auto id = active_tab_id(app);
  if (!id) return;
  deck::Deck& layout = app.deck.layout;
  auto place = deck::deck_place_of(layout, *id);
  if (!place) return;
  const auto* at = std::get_if<deck::CellPlace>(&*place);
  if (!at) return;  // only row tiles move through the grid
  auto& rows = layout.rows;
  // A reference into rows: inserting a row below can move the storage, so cells is not used after
  // that point.
  auto& cells = rows[at->row].cells;
  switch (direction) {
    case deck::Direction::Left:
      if (at->index == 0) return;
      std::swap(cells[at->index - 1], cells[at->index]);
      break;
    case deck::Direction::Right:
      if (at->index + 1 >= cells.size()) return;
      std::swap(cells[at->index], cells[at->index + 1]);
      break;
    case deck::Direction::Up:
    case deck::Direction::Down: {
      const bool up = direction == deck::Direction::Up;
      const bool at_edge = up ? at->row == 0 : at->row + 1 >= rows.size();
      // Taking out the only tile of an edge row and opening a new row there would give the same
      // grid again.
      if (at_edge && cells.size() == 1) return;  // already alone at that end
      // Copied before the erase, which destroys the original.
      deck::DeckCell cell = cells[at->index];
      cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(at->index));
      if (at_edge) {
        deck::DeckRow row{{cell}, 1.0f};
        // Up on B in rows {A, B}, {C} gives {B}, {A}, {C}.
        rows.insert(up ? rows.begin() : rows.end(), std::move(row));
      } else {
        // The source row may be empty by now but still stands, so the neighbour's index holds.
        // Down on A in {A}, {B, C} gives {}, {B, C, A}.
        rows[up ? at->row - 1 : at->row + 1].cells.push_back(cell);
      }
      // Comes last, because removing a row earlier would shift the indexes used above.
      deck::drop_empty_rows(rows);
      break;
    }
  }
  save_session_soon(app);
}

// The tile at the far edge in a direction for a double tap; none when the
// press should act as a single one.
std::optional<deck::TabId> edge_tile(const deck::Deck& layout, deck::TabId tab, deck::Direction direction) {
  // A tab without a place in the grid or a column has no edge to jump to. The result may also be
  // the tab itself, which steer checks for.
  auto place = deck::deck_place_of(layout, tab);
  if (!place) return std::nullopt;
  std::vector<deck::TabId> left, right;
  for (const deck::DeckColumn& column : layout.columns)
    (column.side == deck::Side::Left ? left : right).push_back(column.tab);
  std::optional<std::size_t> first_row, last_row;
  for (std::size_t r = 0; r < layout.rows.size(); ++r) {
    // Empty rows are passed over, so the first and last row both have a cell to land on.
    if (layout.rows[r].cells.empty()) continue;
    if (!first_row) first_row = r;
    last_row = r;
  }
  if (const auto* cell = std::get_if<deck::CellPlace>(&*place)) {
    const deck::DeckRow& row = layout.rows[cell->row];
    switch (direction) {
      // An outer column counts as the edge before the row's own first cell; Right mirrors this
      // with the last right-hand column.
      case deck::Direction::Left: return left.empty() ? row.cells.front().tab : left.front();
      case deck::Direction::Right: return right.empty() ? row.cells.back().tab : right.back();
      case deck::Direction::Up:
      case deck::Direction::Down: {
        float total = 0.0f, before = 0.0f;
        for (std::size_t i = 0; i < row.cells.size(); ++i) {
          float share = deck::sane_weight(row.cells[i].weight);
          if (i < cell->index) before += share;
          total += share;
        }
        // Without a usable total there is no position to compute, and the press acts as a single
        // one.
        if (!(total > 0.0f) || !std::isfinite(total)) return std::nullopt;
        float own = deck::sane_weight(row.cells[cell->index].weight);
        // The tile's centre as a fraction of the row's width. For weights 1, 1, 2 and the second
        // cell this is (1 + 0.5) / 4 = 0.375, and the target row is asked for its cell at that
        // fraction.
        float position = std::clamp((before + own / 2.0f) / total, 0.0f, 1.0f);
        auto target = direction == deck::Direction::Up ? first_row : last_row;
        if (!target) return std::nullopt;
        return deck::row_cell_at_fraction(layout.rows, *target, position);
      }
    }
    return std::nullopt;
  }
  // A column lies beside the rows and belongs to none, so sideways jumps that find no column on
  // the wanted side use the middle row.
  auto middle = deck::deck_middle_row(layout.rows);
  switch (direction) {
    case deck::Direction::Up:
    // A column has no tile above or below it at an edge, so a double tap falls back to a single
    // press.
    case deck::Direction::Down: return std::nullopt;
    case deck::Direction::Left:
      if (!left.empty()) return left.front();
      if (middle) return layout.rows[*middle].cells.front().tab;
      if (!right.empty()) return right.front();
      return std::nullopt;
    case deck::Direction::Right:
      if (!right.empty()) return right.back();
      if (middle) return layout.rows[*middle].cells.back().tab;
      if (!left.empty()) return left.back();
      return std::nullopt;
  }
  return std::nullopt;
}

void steer(App& app, deck::Direction direction, Instant now) {
  // With the bar focused, any steering arrow only hands the keyboard back to the deck. Forgetting
  // the last arrow keeps the next press from counting as the second of a pair.
  if (app.command_bar_focused) {
    app.command_bar_focused = false;
    app.deck.last_arrow.reset();
    return;
  }
  bool double_tapped = false;
  // Only the same direction pairs up: Left, then Left 300 ms later is a double tap; Left, then
  // Right is not.
  if (app.deck.last_arrow && app.deck.last_arrow->direction == direction) {
    auto since = now - app.deck.last_arrow->at;
    double_tapped = since < double_tap;  // a clock that went back counts too
  }
  // A finished pair is forgotten, so presses at 0, 200 and 400 ms count as single, double, single.
  if (double_tapped) app.deck.last_arrow.reset();
  else app.deck.last_arrow = LastArrow{direction, now};

  std::optional<deck::TabId> target;
  auto active = active_tab_id(app);
  if (active) {
    if (double_tapped) {
      auto edge = edge_tile(app.deck.layout, *active, direction);
      // A tile already at the edge yields itself; the press then tries the direct neighbour
      // instead.
      if (edge && *edge != *active) target = edge;
    }
    if (!target) target = deck::deck_neighbor(app.deck.layout, *active, direction);
  }
  if (target) {
    deck_find_tab(app, *target);
  } else if (direction == deck::Direction::Down) {
    // Down with no tile below, or with no active tab, moves on to the command bar.
    app.command_bar_shown = true;
    app.command_bar_focused = true;
  }
}

void run_arrows(App& app, FrameInput& input, Instant now) {
  using deck::Direction;
  for (Direction direction : {Direction::Left, Direction::Right, Direction::Up, Direction::Down}) {
    const Key key = arrow_key(direction);
    // Tested from the most modifiers to the fewest, and the else-if chain runs at most one of
    // these branches per direction in a frame.
    if (consume_shortcut(input, cmd_alt_shift, key)) {
      resize_active(app, direction);
    } else if (consume_shortcut(input, cmd_alt, key)) {
      move_active(app, direction);
    } else if (!horizontal(direction) && consume_shortcut(input, cmd_shift, key)) {
      if (direction == Direction::Up) {
        auto id = active_tab_id(app);
        // When this tile already fills the deck, the zoom stays and only the command bar loses the
        // keyboard.
        if (id && app.zoomed != id) {
          app.zoomed = id;
          // A drag begun in the other view is dropped, as its tiles are no longer laid out the
          // same way.
          app.deck.drag = {};
          tray_log.info("deck :: tab {} fills the deck", *id);
        }
        app.command_bar_focused = false;
      } else if (app.zoomed) {
        // Down undoes a zoom first; only without one does it toggle the tile's column.
        app.zoomed.reset();
        app.deck.drag = {};
        app.command_bar_focused = false;
        tray_log.info("deck :: back to the grid");
      } else if (auto id = active_tab_id(app)) {
        toggle_column(app, *id);
      }
      // A shifted arrow breaks a pair, so plain presses before and after it are not read as a
      // double tap.
      app.deck.last_arrow.reset();
    } else if (consume_shortcut(input, cmd, key)) {
      steer(app, direction, now);
    }
  }
}

void run_digits(App& app, FrameInput& input) {
  static constexpr Key digits[] = {Key::Num1, Key::Num2, Key::Num3, Key::Num4, Key::Num5,
                                   Key::Num6, Key::Num7, Key::Num8, Key::Num9};
  for (std::size_t n = 0; n < std::size(digits); ++n) {
    if (!consume_shortcut(input, cmd, digits[n])) continue;
    std::vector<deck::TabId> order = deck::deck_all_ids(app.deck.layout);
    // Digits count in deck order, so ⌘3 takes order[2]. If the deck has no such place or the tab
    // is not found, the same index is tried in the tab list.
    if (n < order.size() && deck_find_tab(app, order[n])) continue;
    if (n < app.tabs.size()) {
      // This path sets the index directly, so it must also take the keyboard from the command bar
      // itself.
      app.active = n;
      app.command_bar_focused = false;
    }
  }
}

}  // namespace

std::span<const Shortcut> shortcut_table_head() { return head_rows; }
std::span<const Shortcut> shortcut_table_tail() { return tail_rows; }

float stepped_font_size(float size, int step) {
  float next = size + static_cast<float>(step);
  // std::clamp would let NaN through, so a broken size goes to the end of the range the step
  // points at: 40 for bigger, 8 for smaller. Ordinary sizes are clamped: 39.5 + 1 gives 40.
  if (std::isnan(next)) return step > 0 ? 40.0f : 8.0f;
  return std::clamp(next, 8.0f, 40.0f);
}

// Stores the size as given; the 8 to 40 range is kept by stepped_font_size, not here.
void set_terminal_font_size(App& app, float size) {
  app.font_size = size;
  auto refresh = [size](Tab& tab) {
    tab.font_size = size;
    // Dropping the old measurement forces a new one at the new size. Tabs without a shell have
    // none to drop.
    if (ShellSession* shell = tab.shell()) shell->cell_metrics.reset();
  };
  for (Tab& tab : app.tabs) refresh(tab);
  // The command bar's tab is held apart from app.tabs, so the loop does not reach it.
  if (app.command_bar_tab) refresh(*app.command_bar_tab);
}

// Each row is tested once, so a row's action runs at most once per call. Later parts see only the
// events that earlier parts left in the input.
void run_shortcut_table(App& app, FrameInput& input, Instant now) {
  for (const Shortcut& row : head_rows)
    if (consume_shortcut(input, row.glyphs, row.key)) run_action(app, row.action);
  run_arrows(app, input, now);
  run_digits(app, input);
  for (const Shortcut& row : tail_rows)
    if (consume_shortcut(input, row.glyphs, row.key)) run_action(app, row.action);
}

}  // namespace tolvane::app
