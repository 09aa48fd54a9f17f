// Building the session record and its fingerprint from live tabs.
#include "session/session_save.hpp"

#include "base/siphash.hpp"
#include "deck/deck_snapshot.hpp"
#include "shell/shell_session.hpp"

#include <base/utf8.hpp>

#include <fmt/format.h>

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <unordered_map>
#include <variant>

namespace tolvane {
namespace {

// Reads the live tabs in two ways: as a session record to be saved, and as a 64-bit fingerprint
// that shows whether the state has changed. The record path filters out tabs that are not saved,
// cleans their text to valid UTF-8 and renumbers them, so the active tab and deck refer to saved
// positions. The fingerprint path feeds the fields straight into one running hash, where the order
// of writes is part of the result. Both take the same source and leave it unchanged.
const ConsoleBackend* console_of(const Tab& tab) {
  const ShellSession* shell = tab.shell();
  if (!shell) return nullptr;
  const auto* link = std::get_if<ConsoleLink>(&shell->link);
  return link && link->backend ? link->backend.get() : nullptr;
}

bool is_local_shell(const Tab& tab) {
  const ShellSession* shell = tab.shell();
  return shell && std::holds_alternative<LocalPty>(shell->link);
}

std::optional<std::string> clean(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return ::base::utf8_lossy(*text);
}

std::string_view fingerprint_kind(const Tab& tab) {
  // Consoles are shell tabs too, so they have to be told apart inside this branch.
  if (tab.shell()) return tab.is_console() ? "machine" : "shell";
  if (tab.holds<ViewerState>()) return "viewer";
  if (tab.holds<AgentState>()) return "agent";
  if (tab.holds<DaemonState>()) return "daemon";
  return "vesk";
}

void hash_text(SipHasher13& h, std::string_view text) {
  h.write(text);
  // The byte 0xff never occurs in valid UTF-8, so it marks where a text ends: "ab" then "c" hashes
  // differently from "a" then "bc".
  h.write_u8(0xff);
}

void hash_option(SipHasher13& h, const std::optional<std::string>& text) {
  // The leading flag keeps none apart from an empty text: none writes 0, while an empty text
  // writes 1 and the end mark.
  h.write_u64(text ? 1 : 0);
  if (text) hash_text(h, *text);
}

std::int64_t whole(float value) {
  // Capped before the cast, so 20000 gives 16384; the cast then drops fractions, so 800.7 gives
  // 800.
  if (value > 16384.0f) return 16384;
  return static_cast<std::int64_t>(value);
}

// Writes formatted text straight into the hash, so the per-frame
// fingerprint builds no string.
struct HashSink {
  using iterator_category = std::output_iterator_tag;
  using value_type = void;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = void;

  // Not owned; the hasher must outlive the sink. Copies of the sink all write to the same hasher.
  SipHasher13* hasher;
  // Dereferencing and stepping do nothing, since the sink has no position; the assignment of a
  // character does the work.
  HashSink& operator*() { return *this; }
  HashSink& operator++() { return *this; }
  HashSink operator++(int) { return *this; }
  HashSink& operator=(char c) {
    hasher->write(std::string_view(&c, 1));
    return *this;
  }
};

// Every field of the layout, ids and weights exactly; any change shows.
void hash_deck(SipHasher13& h, const deck::Deck& deck) {
  HashSink out{&h};
  fmt::format_to(out, "rows[");
  for (const deck::DeckRow& row : deck.rows) {
    // The "a" format writes a float in hexadecimal without rounding, so even the smallest weight
    // change shows. A row of weight 1 holding tab 7 at weight 0.5 becomes "{w=0x1p+0 [7:0x1p-1
    // ]}".
    fmt::format_to(out, "{{w={:a} [", row.weight);
    for (const deck::DeckCell& cell : row.cells) fmt::format_to(out, "{}:{:a} ", cell.tab, cell.weight);
    fmt::format_to(out, "]}}");
  }
  fmt::format_to(out, "] columns[");
  for (const deck::DeckColumn& column : deck.columns)
    fmt::format_to(out, "{}:{}:{:a} ", column.tab, column.side == ColumnSide::Left ? "L" : "R", column.weight);
  fmt::format_to(out, "] tray[");
  for (const deck::MinimizedTile& tile : deck.minimized) {
    if (const auto* cell = std::get_if<OriginCell>(&tile.origin.place))
      fmt::format_to(out, "{}@cell({},{},{:a},{:a},{}) ", tile.tab, cell->row, cell->index, cell->weight,
                     cell->row_weight, cell->alone);
    else if (const auto* column = std::get_if<OriginColumn>(&tile.origin.place))
      fmt::format_to(out, "{}@column({},{},{:a}) ", tile.tab, column->side == ColumnSide::Left ? "L" : "R",
                     column->index, column->weight);
  }
  fmt::format_to(out, "] body={:a}", deck.body_weight);
  h.write_u8(0xff);
}

// A shell whose prompt never reports its folder (a stock bash) is still
// somewhere: the folder it works in now is where the user was. A reported
// folder wins, since the shell said so itself.
std::optional<std::string> working_folder(const Tab& tab) {
  const ShellSession* shell = tab.shell();
  if (!shell || shell->cwd_reported) return tab.cwd;
  const auto* local = std::get_if<LocalPty>(&shell->link);
  if (!local || !local->pid) return tab.cwd;
  // With an error code, a process that has ended or a link that cannot be read falls back to the
  // tab's known folder instead of throwing.
  std::error_code error;
  std::filesystem::path folder = std::filesystem::read_symlink(fmt::format("/proc/{}/cwd", *local->pid), error);
  if (error || !folder.is_absolute()) return tab.cwd;
  return folder.string();
}

}  // namespace

bool tab_is_saved(const Tab& tab, bool pet) {
  if (is_local_shell(tab)) return true;
  // A console tab is decided here and goes no further: it is saved only when its backend is a
  // local machine.
  if (const ConsoleBackend* console = console_of(tab)) return console->is_local_machine();
  if (tab.holds<DaemonState>()) return !pet;
  if (tab.holds<VeskState>()) return true;
  return false;
}

TabSnapshot tab_snapshot(const Tab& tab, const AgentSessionMap* agent_sessions) {
  TabSnapshot snapshot;
  snapshot.cwd = clean(working_folder(tab));
  snapshot.user_title = clean(tab.user_title);
  snapshot.last_command = clean(tab.last_command);
  snapshot.key = ::base::utf8_lossy(tab.key);
  if (is_local_shell(tab)) {
    snapshot.kind = TabSnapshotKind::Shell;
    // Without a session map the shell is saved with no resume block. An entry not yet seen running
    // is written like a running one, so a resume command still waiting at the prompt survives
    // another save.
    if (agent_sessions) {
      auto it = agent_sessions->entries.find(tab.id);
      if (it != agent_sessions->entries.end())
        snapshot.resume = ResumeSnapshot{::base::utf8_lossy(it->second.agent), ::base::utf8_lossy(it->second.session_id),
                                         clean(it->second.name)};
    }
  } else if (const ConsoleBackend* console = console_of(tab)) {
    snapshot.kind = TabSnapshotKind::LocalMachine;
    // An empty name is left out, so the record holds either a real name or none.
    if (std::string name = console->name(); !name.empty()) snapshot.machine_name = ::base::utf8_lossy(name);
  } else if (tab.holds<DaemonState>()) {
    snapshot.kind = TabSnapshotKind::Daemon;
  }
  return snapshot;
}

SessionState session_snapshot(const SessionSource& source) {
  SessionState state;
  std::unordered_map<deck::TabId, std::uint64_t> positions;
  for (std::size_t i = 0; i < source.tabs.size(); ++i) {
    const Tab& tab = source.tabs[i];
    if (!tab_is_saved(tab, source.pet)) continue;
    // The position is the count saved so far, not the tab's index. With a shell, a viewer and a
    // shell open, the second shell has index 2 but position 1.
    const auto position = static_cast<std::uint64_t>(state.tabs.size());
    // When the active tab is one that is not saved, the active position stays unset.
    if (i == source.active) state.active = position;
    positions.emplace(tab.id, position);
    state.tabs.push_back(tab_snapshot(tab, source.agent_sessions));
    if (tab.holds<VeskState>()) {
      // The kind is set before the hook runs, so the hook receives a snapshot already marked as a
      // vesk.
      state.tabs.back().kind = TabSnapshotKind::Vesk;
      if (source.describe_vesk) source.describe_vesk(tab, state.tabs.back());
    }
  }
  if (source.deck) state.deck = deck::deck_snapshot(*source.deck, positions);
  if (source.window) state.window = window_snapshot(*source.window);
  return state;
}

std::uint64_t session_fingerprint(const SessionSource& source) {
  SipHasher13 h;
  if (source.window) {
    const WindowGeometry& w = *source.window;
    // Raised to at least 400, so widths of 350 and 390 hash alike and a change between them does
    // not show.
    h.write_i64(whole(std::max(w.size[0], 400.0f)));
    h.write_i64(whole(std::max(w.size[1], 240.0f)));
    // Besides rejecting unusable positions, these limits keep the casts to integers below within
    // range.
    const bool pos_ok = w.pos && std::isfinite((*w.pos)[0]) && std::isfinite((*w.pos)[1]) &&
                        std::fabs((*w.pos)[0]) < 1e6f && std::fabs((*w.pos)[1]) < 1e6f;
    h.write_u64(pos_ok ? 1 : 0);
    if (pos_ok) {
      h.write_i64(static_cast<std::int64_t>((*w.pos)[0]));
      h.write_i64(static_cast<std::int64_t>((*w.pos)[1]));
    }
    h.write_u8(w.maximized ? 1 : 0);
    h.write_u8(w.fullscreen ? 1 : 0);
  }
  if (source.active < source.tabs.size()) {
    h.write_u64(1);
    // The active tab is hashed by id, not index; the 1 or 0 before it tells a valid index from one
    // past the end.
    h.write_u64(source.tabs[source.active].id);
  } else {
    h.write_u64(0);
  }
  h.write_u8(source.pet ? 1 : 0);
  // Every open tab is hashed in order, including those that are not saved, so opening, closing or
  // moving one changes the value.
  for (const Tab& tab : source.tabs) {
    h.write_u64(tab.id);
    hash_text(h, fingerprint_kind(tab));
    hash_option(h, tab.cwd);
    hash_option(h, tab.user_title);
    hash_option(h, tab.last_command);
    std::optional<std::string> machine;
    if (const ConsoleBackend* console = console_of(tab)) machine = console->name();
    hash_option(h, machine);
    // Viewers have no path to carry yet, and the other kinds none at all.
    h.write_u64(0);
  }
  // The revision stands in for the whole map, so any change to the entries has to raise it to be
  // noticed here.
  h.write_u64(source.agent_sessions ? source.agent_sessions->revision : 0);
  if (source.deck) hash_deck(h, *source.deck);
  const std::uint64_t value = h.finish();
  // A hash of 0 is returned as 1, so 0 is never a real fingerprint.
  return value == 0 ? 1 : value;
}

}  // namespace tolvane
