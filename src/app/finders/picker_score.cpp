// The pickers' scorers and orders.
#include "app/finders/picker_score.hpp"

#include "base/text.hpp"
#include "base/ui_text.hpp"

#include <base/white_space.hpp>

#include <algorithm>

namespace tolvane::app {
namespace {

// Turns a query into an ordered list of rows, for the palette's table and for the switcher's
// entries. The row scorers filter and score in list order, then the ranked functions sort stably,
// so full ties keep that order. Each match holds an index into the list it was made from and means
// nothing against another. Row texts are lower-cased here but the query is not, so it should come
// through picker_query.
constexpr std::int32_t contains_bonus = 50;
constexpr std::int32_t prefix_bonus = 30;
constexpr std::int32_t folder_bonus = 20;

std::int32_t label_bonuses(std::string_view label, std::string_view query) {
  std::int32_t bonus = 0;
  // A prefix is also contained, so it earns both: "zoom" adds 80 to "zoom this tile", while "tile"
  // adds 50.
  if (label.find(query) != std::string_view::npos) bonus += contains_bonus;
  if (label.starts_with(query)) bonus += prefix_bonus;
  return bonus;
}

}  // namespace

std::string picker_query(std::string_view typed) { return text::ascii_lower(::base::trim_white_space(typed)); }

std::uint8_t palette_action_at(std::size_t row) {
  return row < palette_entries.size() ? palette_entries[row].command : no_palette_action;
}

std::vector<RowMatch> palette_row_score(std::span<const PaletteEntry> table, std::string_view query) {
  std::vector<RowMatch> out;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (query.empty()) {
      out.push_back({i, 0});
      continue;
    }
    const std::string label = text::ascii_lower(table[i].label);
    const std::string help = text::ascii_lower(table[i].description);
    const std::int32_t on_label = fuzzy_score(label, query);
    const std::int32_t on_help = fuzzy_score(help, query);
    // A help text that does not match adds nothing: halving its −1 would
    // give 0 and list a row that matches nowhere.
    const std::int32_t base = on_help < 0 ? on_label : std::max(on_label, on_help / 2);
    // Label 10 with help 40 gives 20; label −1 with help 30 gives 15, so help alone can list a
    // row.
    if (base < 0) continue;
    out.push_back({i, base + label_bonuses(label, query)});
  }
  return out;
}

std::vector<RowMatch> palette_ranked(std::string_view query) {
  std::vector<RowMatch> matches = palette_row_score(palette_entries, query);
  std::stable_sort(matches.begin(), matches.end(),
                   [](const RowMatch& a, const RowMatch& b) { return a.score > b.score; });
  return matches;
}

std::vector<RowMatch> switcher_row_score(std::span<const SwitcherEntry> entries, std::string_view query) {
  std::vector<RowMatch> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (query.empty()) {
      out.push_back({i, 0});
      continue;
    }
    const std::string label = text::ascii_lower(entries[i].label);
    const std::string folder = text::ascii_lower(entries[i].folder.value_or(""));
    const std::int32_t base = std::max(fuzzy_score(label, query), fuzzy_score(folder, query));
    if (base < 0) continue;
    std::int32_t score = base + label_bonuses(label, query);
    // For "api", the label "2: api" in folder "/src/api" gains 50 + 20; the tab number in front
    // rules out the prefix bonus.
    if (folder.find(query) != std::string::npos) score += folder_bonus;
    out.push_back({i, score});
  }
  return out;
}

std::vector<RowMatch> switcher_ranked(std::span<const SwitcherEntry> entries, std::string_view query,
                                      std::optional<std::size_t> active_position) {
  std::vector<RowMatch> matches = switcher_row_score(entries, query);
  auto is_active = [&](const RowMatch& m) {
    const SwitcherEntry& e = entries[m.index];
    // Closed entries are ruled out first because their position means nothing: left at its default
    // 0, it would pass for the first tab.
    return !e.closed && active_position && e.position == *active_position;
  };
  std::stable_sort(matches.begin(), matches.end(), [&](const RowMatch& a, const RowMatch& b) {
    const bool a_closed = entries[a.index].closed, b_closed = entries[b.index].closed;
    // Decided before the score, so a closed tab never outranks an open one, however well it
    // matches.
    if (a_closed != b_closed) return !a_closed;
    if (a.score != b.score) return a.score > b.score;
    // With an empty query all scores are 0, so tabs 0, 1, 2 with 0 active list as 1, 2, 0, and the
    // top row is a tab to switch to.
    return !is_active(a) && is_active(b);
  });
  return matches;
}

std::size_t moved_selection(std::size_t selected, std::size_t count, bool down, bool up) {
  if (count == 0) return 0;
  // The list may have shrunk since the last move: selection 7 of 3 becomes 2, and down then wraps
  // to 0.
  selected = std::min(selected, count - 1);
  if (down) selected = selected + 1 == count ? 0 : selected + 1;
  if (up) selected = selected == 0 ? count - 1 : selected - 1;
  return selected;
}

}  // namespace tolvane::app
