// The session cells' texts, order and actions.
#include "agents/agent_cells.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include <base/utf8.hpp>

#include "agents/claude_lines.hpp"

namespace tolvane::agents {
namespace {

// Letters and digits of any script; the C.UTF-8 locale classifies them.
bool alphanumeric(char32_t cp) {
  // ASCII is decided by hand, without asking the locale.
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  // Created once on the first non-ASCII character and kept for the life of the process; the
  // program's global locale is not touched. When it cannot be created, every non-ASCII character
  // counts as a letter, so names in other scripts still give words.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (!utf8) return true;
  return iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// The words of a name as lists of characters (each one UTF-8 text).
std::vector<std::vector<std::string_view>> tag_words(std::string_view name) {
  std::vector<std::vector<std::string_view>> words;
  std::vector<std::string_view> word;
  for (std::size_t at = 0; at < name.size();) {
    const ::base::Utf8Char c = ::base::decode_utf8(name, at);
    // A length of 0 is stepped over as one byte and separates words like punctuation does; without
    // the 1 the loop would not advance.
    const std::size_t length = c.length == 0 ? 1 : c.length;
    if (c.length != 0 && alphanumeric(c.code_point)) {
      word.push_back(name.substr(at, length));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from vector has no promised content, so it is cleared before it takes the next
      // word.
      word.clear();
    }
    at += length;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Lower comes first: waiting for the user, then busy, then the parked and other states.
int rank(const SessionRow& row, UtcTime now) {
  if (agent_waiting(row, now)) return 0;
  return row.status.kind == LiveStatus::Kind::Busy ? 1 : 2;
}

std::uint64_t active_helpers(const SessionRow& row) {
  return static_cast<std::uint64_t>(
      std::count_if(row.helpers.begin(), row.helpers.end(), [](const HelperEntry& h) { return h.active; }));
}

}  // namespace

bool agent_waiting(const SessionRow& row, UtcTime now) {
  if (row.status.kind != LiveStatus::Kind::Idle) return false;
  // An idle row without a start time counts as waiting, and so does one exactly `waiting_window`
  // old. After that the row is parked.
  return !row.status_since || now - *row.status_since <= waiting_window;
}

std::string short_age(const std::optional<UtcTime>& time, UtcTime now) {
  if (!time) return {};
  // A time later than `now`, as when clocks differ, would give a negative age; it is shown as
  // "0s". Larger units round down, so 3,599 seconds give "59m".
  const auto age = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - *time).count(), 0);
  if (age < 60) return fmt::format("{}s", age);
  if (age < 3'600) return fmt::format("{}m", age / 60);
  if (age < 86'400) return fmt::format("{}h", age / 3'600);
  return fmt::format("{}d", age / 86'400);
}

// The pointers refer to the elements of `rows`, so they hold only while that vector lives and is
// not resized or reordered.
std::vector<const SessionRow*> sorted_agent_refs(const std::vector<SessionRow>& rows, UtcTime now) {
  std::vector<std::pair<int, const SessionRow*>> ranked;
  ranked.reserve(rows.size());
  for (const SessionRow& row : rows) ranked.emplace_back(rank(row, now), &row);
  // The sort must be stable: rows of equal rank keep the order they came in, so cells do not swap
  // places between calls.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const SessionRow*> refs;
  refs.reserve(ranked.size());
  for (const auto& entry : ranked) refs.push_back(entry.second);
  return refs;
}

// Counts the rows agent_waiting accepts, the same ones rank puts first; a Busy row is not among
// them.
std::size_t count_working_agents(const std::vector<SessionRow>& rows, UtcTime now) {
  return static_cast<std::size_t>(
      std::count_if(rows.begin(), rows.end(), [&](const SessionRow& row) { return agent_waiting(row, now); }));
}

StatusLabel agent_status_label(const SessionRow& row, const AgentPlace& place, UtcTime now) {
  const std::string age = short_age(row.status_since, now);
  StatusLabel label;
  switch (row.status.kind) {
    case LiveStatus::Kind::Busy:
      // `asking` matters only for a Busy row: it turns the label from working to asking, with the
      // same age.
      label = row.asking ? StatusLabel{fmt::format("asking you {}", age), StatusTone::Amber, true}
                         : StatusLabel{fmt::format("working {}", age), StatusTone::Neon, true};
      break;
    case LiveStatus::Kind::Idle:
      label = agent_waiting(row, now) ? StatusLabel{fmt::format("waiting {}", age), StatusTone::Magenta, true}
                                      : StatusLabel{fmt::format("parked {}", age), StatusTone::Ghost, false};
      break;
    case LiveStatus::Kind::Other:
      label = StatusLabel{fmt::format("{} {}", row.status.other, age), StatusTone::Muted, false};
      break;
  }
  // Applied after the switch so that it overrides the tone of every state: the text stays as last
  // known, but the cell no longer looks live.
  if (place.kind == AgentPlace::Kind::OtherComputer && place.quiet) {
    label.tone = StatusTone::Ghost;
    label.active = false;
  }
  return label;
}

StatusLabel run_status_label(const RunRecord& run, UtcTime now) {
  // Used by the three ended states; a running one shows its age since `started_at` instead. A
  // status outside 0 to 4 falls through to the dash.
  const std::string ended = short_age(run.ended_at, now);
  switch (run.status) {
    case 0: return {"queued", StatusTone::Muted, true};
    case 1: return {fmt::format("running {}", short_age(run.started_at, now)), StatusTone::Cyan, true};
    case 2: return {fmt::format("finished {}", ended), StatusTone::Green, false};
    case 3: return {fmt::format("failed {}", ended), StatusTone::Danger, false};
    case 4: return {fmt::format("canceled {}", ended), StatusTone::Ghost, false};
    default: return {"—", StatusTone::Ghost, false};
  }
}

// Exact below 10,000, then one decimal: 12,345 gives "12.3k" and 2,500,000 gives "2.5M".
std::string compact_count(std::uint64_t n) {
  if (n < 10'000) return std::to_string(n);
  if (n < 1'000'000) return fmt::format("{:.1f}k", static_cast<double>(n) / 1000.0);
  return fmt::format("{:.1f}M", static_cast<double>(n) / 1'000'000.0);
}

// Works on whole characters, so a letter of several bytes is never split, and the name's case is
// kept. A single word gives its first two characters; a name without letters or digits gives "?".
std::string short_tag(std::string_view name) {
  const auto words = tag_words(name);
  if (words.empty()) return "?";
  auto join = [](auto first, auto last) {
    std::string out;
    for (auto it = first; it != last; ++it) out += *it;
    return out;
  };
  const auto& first = words.front();
  if (words.size() == 1) return join(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, first.size())));
  // Looks from the last word back to the second for one with an ASCII digit, since numbers tell
  // similar names apart: "agent 2024" gives "a24" and "worker pool 12" gives "w12". There are at
  // least two words here, so `i` stops at 0 without wrapping.
  for (std::size_t i = words.size() - 1; i >= 1; --i) {
    const auto& word = words[i];
    const bool digit = std::any_of(word.begin(), word.end(), [](std::string_view c) { return c.size() == 1 && c[0] >= '0' && c[0] <= '9'; });
    if (digit) {
      const std::size_t keep = std::min<std::size_t>(2, word.size());
      return std::string(first.front()) + join(word.end() - static_cast<std::ptrdiff_t>(keep), word.end());
    }
  }
  // No later word has a digit, so the first characters of the first two words are used: "fix api"
  // gives "fa".
  return std::string(first.front()) + std::string(words[1].front());
}

std::string folder_last_name(std::string_view cwd) {
  while (!cwd.empty() && cwd.back() == '/') cwd.remove_suffix(1);
  // Trailing slashes are gone by now, so "/home/me/app/" gives "app". A path of slashes alone has
  // become empty and gives an empty name.
  const std::size_t slash = cwd.rfind('/');
  if (slash == std::string_view::npos || slash + 1 >= cwd.size()) return std::string(cwd);
  return std::string(cwd.substr(slash + 1));
}

std::string closed_tab_text(std::uint64_t minutes_left) {
  // 0 and 1 share this text, so the counted form starts at 2 and needs no singular.
  if (minutes_left < 2) return "closed · under a minute left to bring it back";
  return fmt::format("closed · {} min left to bring it back", minutes_left);
}

CellMetaLine cell_meta_line(const SessionRow& row, const AgentPlace& place) {
  std::vector<std::string> parts;
  // Helpers come first in the line, wherever the agent runs.
  if (const std::uint64_t helpers = active_helpers(row); helpers > 0)
    parts.push_back(fmt::format("{} helper{}", helpers, helpers == 1 ? "" : "s"));
  CellMetaLine line;
  switch (place.kind) {
    case AgentPlace::Kind::OtherWindow: parts.emplace_back("in another window"); break;
    case AgentPlace::Kind::Here:
    case AgentPlace::Kind::DeckTile:
      // The order decides: a closed tab hides the minimized note, and both hide the tile's
      // shortcut. Only the closed state colours the line amber.
      if (place.closed) {
        parts.push_back(closed_tab_text(place.minutes_left));
        line.amber = true;
      } else if (place.minimized) {
        parts.emplace_back("minimized");
      } else if (place.kind == AgentPlace::Kind::DeckTile) {
        // `position` counts from 0 and the shown number from 1, so the focused first tile with two
        // active helpers reads "2 helpers · ⌘1 · here".
        parts.push_back(place.focused ? fmt::format("⌘{} · here", place.position + 1)
                                      : fmt::format("⌘{}", place.position + 1));
      }
      break;
    case AgentPlace::Kind::OtherComputer: break;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) line.text += (i ? " · " : "") + parts[i];
  return line;
}

std::string cell_hover_hint(const AgentPlace& place) {
  switch (place.kind) {
    case AgentPlace::Kind::OtherWindow: return "running in another window · right-click for more";
    case AgentPlace::Kind::OtherComputer: return fmt::format("running on {} · right-click for more", place.computer);
    case AgentPlace::Kind::Here:
    case AgentPlace::Kind::DeckTile: break;
  }
  // Reached only for agents of this window. Closed is tested first because the click then reopens
  // the tab instead of going to a tile, as in cell_click_action.
  if (place.closed) return fmt::format("its tab was {} · click to reopen it", closed_tab_text(place.minutes_left));
  // Only positions 0 to 8 are given a shortcut in the hint, ⌘1 to ⌘9; later tiles get the plain
  // text below.
  if (place.kind == AgentPlace::Kind::DeckTile && place.position < 9)
    return fmt::format("click to go to its tile (⌘{}) · right-click for more", place.position + 1);
  return "click to go to its tile · right-click for more";
}

std::optional<CellAction> cell_click_action(const AgentPlace& place) {
  // Without a tile there is no tab to act on, and the empty answer means that a click does
  // nothing.
  if (!place.has_tile()) return std::nullopt;
  if (place.closed) return BringTabBack{place.tab_id};
  return GoToTile{place.tab_id};
}

std::vector<std::pair<std::string, CellAction>> agent_row_menu_entries(const SessionRow& row, const AgentPlace& place,
                                                                       bool has_tile) {
  std::vector<std::pair<std::string, CellAction>> entries;
  // The caller's `has_tile` decides here, not the place's own answer; the tab id is read only when
  // it is true.
  if (has_tile) {
    if (place.closed) entries.emplace_back("bring its tab back", BringTabBack{place.tab_id});
    else entries.emplace_back("go to its tile", GoToTile{place.tab_id});
  }
  const bool remote = place.kind == AgentPlace::Kind::OtherComputer;
  // The folder of a remote row is on the other computer, so no shell is offered for it here.
  if (!remote) entries.emplace_back("open a shell in its folder", OpenShellIn{row.cwd});
  // The id goes unquoted into a command line meant for a shell, so the entry exists only for an id
  // that valid_session_id accepts. For a remote row the label names the computer where the command
  // has to be run.
  if (valid_session_id(row.session_id)) {
    entries.emplace_back(remote ? fmt::format("copy its resume command (for {})", place.computer)
                                : std::string("copy its resume command"),
                         CopyText{fmt::format("claude --resume {}", row.session_id)});
  }
  // Offered for every row, even when the id did not pass the check above, because here it is
  // copied as plain text and not as part of a command.
  entries.emplace_back("copy its session id", CopyText{row.session_id});
  return entries;
}

}  // namespace tolvane::agents
