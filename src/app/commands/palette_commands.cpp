// The palette's table and its dispatcher.
#include "app/commands/palette_commands.hpp"

#include "app/commands/companion_switches.hpp"
#include "app/commands/later_targets.hpp"
#include "app/deck/close_tabs.hpp"
#include "app/deck/deck_actions.hpp"
#include "app/deck/idle_tiles.hpp"
#include "app/deck/open_tabs.hpp"
#include "app/deck/tab_strip.hpp"
#include "app/dock/dock.hpp"
#include "app/panels/agents_panel.hpp"
#include "base/log.hpp"

#include <set>

namespace tolvane::app {
namespace {

// Holds the list of palette commands and carries out the chosen one. An entry's number, not its
// place in the table, selects the case in run_palette_command, which either changes the app record
// itself or hands over to the deck, dock, companion or settings code. Commands that need a tile do
// nothing when no tab is active.
const log::Target deck_log{"tolvane::app::deck"};
const log::Target commands_log{"tolvane::app::commands"};

}  // namespace

// The order here is separate from the numbering: 18 follows 1 and 26 follows 32, so entries can be
// moved freely but a number must stay paired with its case below. Each number from 0 to 36 appears
// once. The array's size is palette_entry_count, which has to change along with the entries: too
// many fail to compile, too few leave default entries at the end.
const std::array<PaletteEntry, palette_entry_count> palette_entries = {{
    {0, "New tab", "⌘T", "tabs", "Spawn a fresh shell tab in the active tab's directory."},
    {1, "Close tab", "⌘W", "tabs",
     "Close the active tab. It keeps running for a few minutes (settings → app) in case you want it back. The window "
     "stays open if no tabs remain."},
    {18, "Reopen closed tab", "⌘⇧T", "tabs",
     "Bring back the last tab you closed, where it was, still running. Closed tabs wait a few minutes before they're "
     "gone."},
    {2, "Switch tab…", "⌘P", "tabs", "Open the fuzzy tab switcher (title + cwd)."},
    {3, "Rename tab…", "—", "tabs", "Edit the active tab's name. Empty value reverts to the shell title."},
    {6, "Zoom this tile", "⌘↵", "deck",
     "Blow the hot tile up to the whole window, and back. The grid underneath is untouched."},
    {5, "Deck: next layout", "⌘⇧L", "deck", "Re-deal the tiles through the presets: ops → focus → even."},
    {4, "Deck: re-deal this layout", "⌘⇧D", "deck",
     "Throw away hand-dragged sizes and positions; rebuild from the current preset. Minimized tiles and columns go "
     "back on the grid."},
    {7, "Minimize this tile", "⌘M", "deck",
     "Put the hot tile in the tray along the bottom. It keeps running; click its chip to bring it back where it was."},
    {8, "Bring back the last minimized tile", "⌘⌥M", "deck",
     "Take the most recently minimized tile out of the tray and put it back where it was."},
    {9, "Give this tile a whole column", "⌘⇧↵", "deck",
     "The hot tile takes the full height of the side of the deck it's on; everything else tiles beside it. Again to "
     "put it back in the rows."},
    {10, "Tidy the deck", "—", "deck",
     "Minimize every tile that has sat idle past the idle threshold — not the one you're in, and not one running an "
     "agent that's working or waiting on you."},
    {11, "Show / hide the agent panel", "⌘⇧A", "agents",
     "Every Claude Code session on this computer and every brammock agent at work, down the left edge. Click one to "
     "go to it."},
    {12, "Show / hide the activity stream", "⌘⇧Y", "agents",
     "Every action your agents take — Claude Code, brammock and tazuri — one a line, down the right edge. Click one "
     "for the whole of it."},
    {13, "Pause / resume the activity stream", "—", "agents",
     "Hold the stream still while you read. It keeps collecting; resuming shows what came in."},
    {14, "Show / hide the meters", "⌘⇧U", "panes",
     "CPU, GPU, memory, disk and network as percentages, with sparklines of the last few minutes, at the top of the "
     "right-hand dock."},
    {15, "Vesks…", "—", "vesks",
     "Small apps that draw in a tile — notes, a timer, a to-do list, a whiteboard. Open one that came with tolvane, "
     "one you installed, or one of your own."},
    {16, "Vesk store…", "⌘⇧S", "vesks",
     "Every vesk you can have: the ones included with tolvane, your Morvale's, and public ones. Open, install, update "
     "or remove them."},
    {17, "Show the vesks folder", "—", "vesks",
     "Open the folder a vesk of your own goes in. Put a vesk's folder there (its vesk.json and module) and it shows "
     "up in Vesks…; dropping a vesk.json on the window opens it too."},
    {20, "Talk to your DRAVIK Daemon", "⌘⇧E", "daemon",
     "Opens a line to talk to it beside its face, or its tile with the caret in it. ⌘E opens the whole conversation "
     "as a tile."},
    {19, "Float the Daemon's face / put it in a tile", "—", "daemon",
     "Its face floats over the deck and says when an agent is waiting on you. Put back, the Daemon lives in its own "
     "tile."},
    {21, "Daemon: look back now", "—", "daemon",
     "Look back over the recent session now and update what it remembers about you and your work."},
    {22, "Edit who your Daemon is", "—", "daemon",
     "Opens its identity card in your editor: its name, its manner, what it cares about."},
    {24, "Choose the Daemon's face…", "—", "daemon", "Pick from the gallery: six drawn faces, nothing to set up."},
    {23, "Create a persona…", "—", "daemon",
     "Describe who your Daemon should be; it drafts the persona and draws a face for it."},
    {25, "Set up your DRAVIK Daemon…", "—", "daemon",
     "Go through setup again: a short interview, bring back a Daemon from before, or turn it off."},
    {27, "Attach to machine…", "⌘⇧M", "machines",
     "Your machines at gravlon: click one to attach a console tile to it."},
    {28, "New machine…", "—", "machines",
     "Make a machine at gravlon, running tazuri on one of your devices, and attach a console tile to it."},
    {29, "New local machine…", "—", "machines",
     "Boot tazuri right here: a scratch box on this computer only, with no account, that reaches only the sites "
     "listed in Settings. Its disk is kept between launches."},
    {30, "Open local machine…", "—", "machines",
     "The machines already on this computer. Opening one boots it on the disk it left behind."},
    {31, "Open this machine's page", "—", "machines",
     "Put the local machine in front of you on a loopback port and open it in your browser — /srv, and anything else "
     "it serves."},
    {32, "Sign in to dravik…", "—", "dravik", "Settings → dravik: sign in with your browser and choose a Morvale."},
    {26, "New Brammock agent tab…", "⌘G", "agents", "Pick a Brammock platform agent and chat with it in a tab."},
    {33, "Toggle command bar", "⌘⇧J", "panes", "Show / hide the persistent command bar pinned to the bottom."},
    {34, "Settings…", "⌘,", "system", "Appearance, your DRAVIK Daemon, machines and your dravik account."},
    {35, "Keyboard reference", "—", "system",
     "Every binding, including the keyboard-only chords this menu doesn't list."},
    {36, "Quit tolvane", "⌘Q", "system", "Quit. Confirms first if any tab has been active in the last 15 min."},
}};

void focus_adjacent_tile(App& app, int step) { focus_step(app, step); }

// Moves idle tiles into the tray and returns how many went. idle_tiles gets the time twice, once
// on the caller's clock and once as UTC from the system clock, because the two cannot be compared
// with each other.
std::size_t deck_tidy_idle(App& app, Instant now) {
  const UtcTime utc_now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::size_t moved = 0;
  // The idle list is made once, before the first tile moves. Only successful moves count: three
  // ids with one refused give 2.
  for (std::uint64_t id : idle_tiles(app, now, utc_now)) moved += minimize_tab(app, id) ? 1 : 0;
  // Nothing moved, so the session is not marked for saving and nothing is logged.
  if (moved == 0) return 0;
  save_session_soon(app);
  deck_log.info("deck :: tidied {} idle tile(s) into the tray", moved);
  return moved;
}

void run_palette_command(App& app, Frame& frame, std::uint8_t command) {
  // Read once before the switch, so a case works with the tab that was active when the command was
  // chosen; empty when there is none.
  const std::optional<std::uint64_t> active = active_tab_id(app);
  switch (command) {
    case 0: new_tab(app, app.repaint); break;
    case 1:
      // With no tabs open the command does nothing, and the window stays.
      if (!app.tabs.empty() && app.active < app.tabs.size()) close_tab(app, app.active);
      break;
    case 2:
      // Query and selection are cleared before the switcher opens, so it starts without the last
      // search, and the generation goes up with each opening.
      app.switcher.query.clear();
      app.switcher.selected = 0;
      ++app.switcher.generation;
      app.switcher.open = true;
      break;
    case 3:
      if (active) begin_tab_rename(app, *active);
      break;
    case 4:
      // The zoom ends first, since a zoomed tile would hide the newly dealt grid. The current
      // preset is applied again, which is what discards sizes and positions set by hand.
      app.zoomed.reset();
      apply_deck_preset(app, app.deck.preset);
      deck_log.info("deck :: re-dealt the {} layout", deck::preset_name(app.deck.preset));
      break;
    case 5:
      // Like command 4, but moves on to the next preset before dealing.
      app.zoomed.reset();
      apply_deck_preset(app, deck::next_preset(app.deck.preset));
      break;
    case 6:
      if (!active) break;
      // Turns the zoom off only when the active tile is the zoomed one. If tab 7 is zoomed and 9
      // is active, the zoom moves to 9 and a second press ends it.
      if (app.zoomed == active) {
        app.zoomed.reset();
        deck_log.info("deck :: zoom off");
      } else {
        app.zoomed = active;
        deck_log.info("deck :: zoom on tab {}", *active);
      }
      // Tiles take keys only while the command bar does not hold the keyboard, so it is released
      // whether the zoom went on or off.
      app.command_bar_focused = false;
      break;
    case 7:
      if (active) minimize_tab(app, *active);
      break;
    case 8: unminimize_last(app); break;
    case 9:
      if (!active) break;
      // A column changes the grid, which a zoomed tile would cover, so the zoom ends first.
      app.zoomed.reset();
      toggle_column(app, *active);
      break;
    // Uses the frame's time, so idleness is judged at the same instant as the rest of the frame.
    case 10: deck_tidy_idle(app, frame.now); break;
    // Passes the opposite of the stored setting; save_agents_panel stores it and tells the
    // watchers.
    case 11: save_agents_panel(app, !app.settings.agents_panel); break;
    case 12: toggle_activity_panel(app); break;
    case 13:
      // Pausing a hidden stream would show no effect, so the panel is brought up first. The pause
      // flag flips either way: a hidden, running stream ends up shown and paused.
      if (!app.settings.activity_panel) show_activity_stream(app);
      set_stream_paused(app, !app.activity.paused);
      break;
    case 14: toggle_metrics_panel(app); break;
    case 15: open_vesk_picker(app); break;
    case 16: open_vesk_store(app); break;
    case 17: open_vesks_folder(app); break;
    case 18: reopen_newest_closed(app); break;
    case 19: save_floating_face(app, true); break;
    case 20:
      // daemon_turn_on opens the companion's tile itself once it runs, so only the other branch
      // has to open it. If the start fails, no tile appears and the log has the reason.
      if (!app.companion) daemon_turn_on(app);
      else open_assistant_tab(app, true);
      break;
    case 21:
      // Unlike command 20, this one and the next do not start the companion; without one they do
      // nothing.
      if (app.companion) request_reflection(app);
      break;
    case 22:
      if (app.companion) open_companion_identity(app);
      break;
    case 23: open_persona_wizard(app); break;
    case 24: open_face_chooser(app); break;
    case 25: onboarding_open(app); break;
    case 26: open_agent_picker(app); break;
    case 27: open_machine_picker(app); break;
    case 28: open_new_machine_form(app); break;
    case 29: open_new_local_machine_form(app); break;
    case 30: open_local_machine_picker(app); break;
    case 31: open_machine_page(app); break;
    case 32: open_account_settings(app); break;
    case 33:
      // Hiding the bar must also release the keyboard, or the active tile would go on refusing
      // keys for a bar nobody can see. Showing it does not take the keyboard.
      app.command_bar_shown = !app.command_bar_shown;
      if (!app.command_bar_shown) app.command_bar_focused = false;
      break;
    case 34: open_settings(app); break;
    case 35: break;
    case 36:
      commands_log.info("palette: Quit selected");
      // Set before the close is requested, so the intent is already on record when the request is
      // handled.
      app.quit_intent = true;
      frame.request_close();
      break;
    // The number is a byte, so values from 37 to 255 can arrive; they are ignored.
    default: break;
  }
}

}  // namespace tolvane::app
