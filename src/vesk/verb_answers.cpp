// The reading verbs' answers.
#include "vesk/verb_answers.hpp"

#include "vesk/host_verbs.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

namespace tolvane {
namespace {

// Limits the rows of the tile and agent lists; the working count is taken over all rows before the
// cut.
constexpr size_t list_cap = 64;
constexpr size_t activity_cap = 30;
constexpr size_t label_cap = 120;

std::string label(std::string_view text) { return safe_label_text(text, label_cap); }

// Rounds to one decimal, halves away from zero: 1.25 becomes 12.5, then 13, then 1.3. Callers rule
// out NaN and infinity first.
nlohmann::json tenth(double value) { return std::round(value * 10.0) / 10.0; }

// Missing and non-finite values both become null, so the key stays in the answer and the reader
// sees that there is no figure.
nlohmann::json tenth_or_null(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return tenth(*value);
}

// Two lowercase digits for each component, padded with zero, so 0xAB, 0x01, 0xFF gives #ab01ff.
// Alpha is left out.
std::string hex(Color c) { return fmt::format("#{:02x}{:02x}{:02x}", c.red, c.green, c.blue); }

// Indexed by the entry's kind, 0 to 10, so the order matters: own_line relies on the same numbers,
// and the last label also serves kinds out of range.
constexpr std::string_view kind_labels[] = {
    "your prompt",  "what it said",  "a tool call",  "a commit",     "finished its turn", "working",
    "a run started", "a run finished", "a run failed", "a run stopped", "a note",
};

// Whether the answer carries the entry's own line rather than the fixed
// label: prompts, replies and run notices never leave the app.
bool own_line(int kind) { return kind >= 2 && kind <= 5; }

}  // namespace

// Shared by local and remote sessions, which differ only in the place passed in. The row's tile is
// left unset for the caller to fill.
AgentListRow agent_session_row(const AgentSessionInfo& session, const std::string& place) {
  AgentListRow row;
  row.name = label(session.title);
  row.kind = "claude code";
  row.where = place;
  // Tested before the state, since a session that is asking may still be marked Working and the
  // question matters more.
  if (session.asking) {
    row.state = "asking you";
    row.doing = "waiting for your answer";
  } else if (session.state == AgentSessionInfo::State::Working) {
    row.state = "working";
    row.doing = session.tool ? fmt::format("using {}", label(*session.tool)) : std::string("thinking");
    // The helpers are added to whatever doing already says, as in "using Bash, with a helper" or
    // "thinking, with 3 helpers"; with none the text stays as it is.
    if (session.active_helpers == 1) row.doing = fmt::format("{}, with a helper", row.doing);
    else if (session.active_helpers > 1) row.doing = fmt::format("{}, with {} helpers", row.doing, session.active_helpers);
  } else if (session.state == AgentSessionInfo::State::Waiting) {
    row.state = "waiting on you";
    row.doing = "finished its turn";
  } else {
    // Other states show the session's own status text, cleaned and cut, and leave doing empty.
    row.state = label(session.status);
  }
  return row;
}

nlohmann::json verb_tiles_list(const std::vector<TileSummary>& tiles) {
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < tiles.size() && i < list_cap; ++i) {
    const TileSummary& tile = tiles[i];
    nlohmann::json row{{"id", tile.id},
                       {"kind", tile.kind},
                       {"title", label(tile.title)},
                       {"hot", tile.hot},
                       {"minimized", tile.minimized}};
    // Other kinds of tile get no cwd key at all, even when the folder is known.
    if (tile.kind == "shell" && tile.cwd) row["cwd"] = verb_folder_text(*tile.cwd);
    list.push_back(std::move(row));
  }
  // The doubled braces matter: nlohmann::json reads a list of pairs that start with a string as an
  // object, not an array.
  return {{"tiles", std::move(list)}};
}

nlohmann::json verb_agents_list(const AgentsPicture& agents) {
  // Rows are collected in full and cut only when written out, so working covers sessions that
  // don't fit in the list. The order is local, platform, machines, so local sessions are the last
  // to be cut.
  std::vector<AgentListRow> rows;
  size_t working = 0;
  for (const AgentSessionInfo& session : agents.local) {
    AgentListRow row = agent_session_row(session, "here");
    row.tile = session.tile;
    rows.push_back(std::move(row));
    // Goes by the state, not the words in the row, so a Working session that is asking counts as
    // well.
    if (session.state == AgentSessionInfo::State::Working) ++working;
  }
  if (agents.platform) {
    for (const PlatformAgentInfo& agent : *agents.platform) {
      AgentListRow row{.name = label(agent.name), .kind = "brammock", .where = "brammock"};
      const std::string& s = agent.status;
      // Only the five known statuses pass through; other text becomes "unknown" instead of being
      // repeated.
      row.state = s == "queued" || s == "working" || s == "done" || s == "failed" || s == "stopped" ? s : "unknown";
      if (s == "working") {
        row.doing = fmt::format("on turn {}", agent.turn < 1 ? 1 : agent.turn);
        ++working;
      }
      rows.push_back(std::move(row));
    }
  }
  for (const MachineAgents& machine : agents.machines) {
    // Skipped before anything is counted, so a hidden machine adds neither rows nor to working.
    if (machine.hidden) continue;
    const std::string place = fmt::format("on {}", label(machine.name));
    for (const AgentSessionInfo& session : machine.sessions) {
      rows.push_back(agent_session_row(session, place));
      if (session.state == AgentSessionInfo::State::Working) ++working;
    }
  }
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < rows.size() && i < list_cap; ++i) {
    const AgentListRow& row = rows[i];
    nlohmann::json out{{"name", row.name}, {"kind", row.kind}, {"where", row.where}, {"state", row.state},
                       {"doing", row.doing}};
    // Only local rows can have a tile; for the rest the key is absent rather than null.
    if (row.tile) out["tile"] = *row.tile;
    list.push_back(std::move(out));
  }
  return {{"ready", agents.ready}, {"working", working}, {"waiting", agents.waiting}, {"agents", std::move(list)}};
}

std::string rfc3339_with_offset(const OffsetTime& at) {
  using namespace std::chrono;
  // Shifts the instant by its offset and then formats it as if it were UTC, which gives the local
  // wall clock.
  const sys_seconds local{seconds(at.unix_seconds + at.offset_seconds)};
  // floor rounds towards the past, which matters before 1970: -19800 s falls on 1969-12-31 with
  // 66600 s left over, or 18:30. Truncation would give the wrong day and a negative clock.
  const sys_days day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss clock{local - day};
  std::string fraction;
  if (at.nanos != 0) {
    // Takes the shortest of three, six or nine digits that is exact: 250000000 gives .250, 1000
    // gives .000001 and 7 gives .000000007.
    if (at.nanos % 1'000'000 == 0) fraction = fmt::format(".{:03}", at.nanos / 1'000'000);
    else if (at.nanos % 1'000 == 0) fraction = fmt::format(".{:06}", at.nanos / 1'000);
    else fraction = fmt::format(".{:09}", at.nanos);
  }
  // The sign is printed on its own, so the hours and minutes come from the magnitude: -19800
  // becomes 19800, that is 5 hours and 330 % 60 = 30 minutes.
  const int32_t offset = at.offset_seconds < 0 ? -at.offset_seconds : at.offset_seconds;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), fraction, at.offset_seconds < 0 ? '-' : '+',
                     offset / 3600, offset / 60 % 60);
}

nlohmann::json verb_activity_recent(const std::optional<std::vector<ActivityItem>>& recent) {
  // No list means the stream is off; an empty list means it is on with nothing to show.
  if (!recent)
    return {{"on", false}, {"message", "the activity stream is off"}, {"entries", nlohmann::json::array()}};
  nlohmann::json entries = nlohmann::json::array();
  size_t taken = 0;
  // Walks backwards because the items are stored oldest first.
  for (auto it = recent->rbegin(); it != recent->rend() && taken < activity_cap; ++it, ++taken) {
    const ActivityItem& item = *it;
    // Kinds out of range become 10, which keeps the index inside kind_labels and, as own_line is
    // false for 10, keeps their text out of the answer.
    const int kind = item.kind >= 0 && item.kind <= 10 ? item.kind : 10;
    entries.push_back(nlohmann::json{{"at", rfc3339_with_offset(item.at)},
                       {"agent", label(item.agent)},
                       {"where", item.where.empty() ? std::string("here") : label(item.where)},
                       {"what", own_line(kind) ? label(item.what) : std::string(kind_labels[kind])}});
  }
  return {{"on", true}, {"entries", std::move(entries)}};
}

nlohmann::json verb_meters_read(const std::optional<MetersPicture>& meters) {
  if (!meters) return {{"on", false}, {"message", "the meters are off"}};
  // Switched on but not yet measured: sends a message instead of figures that would look real.
  if (!meters->sampled) return {{"on", true}, {"message", "no reading yet"}};
  nlohmann::json out{{"on", true}};
  // A missing or non-finite CPU value leaves the key out, where the grouped readings below use
  // null.
  if (meters->cpu_percent && std::isfinite(*meters->cpu_percent)) out["cpu_percent"] = tenth(*meters->cpu_percent);
  if (meters->memory)
    out["memory"] = {{"used_bytes", meters->memory->used},
                     {"total_bytes", meters->memory->total},
                     {"percent", tenth_or_null(meters->memory->percent)}};
  // The GPU is either a number or a line of text, and the key tells the reader which. If it holds
  // neither, no GPU key is written.
  if (const double* busy = std::get_if<double>(&meters->gpu)) out["gpu_percent"] = tenth_or_null(*busy);
  else if (const std::string* line = std::get_if<std::string>(&meters->gpu)) out["gpu"] = label(*line);
  if (meters->disk)
    out["disk_bytes_per_second"] = {{"read", tenth_or_null(meters->disk->first)},
                                    {"write", tenth_or_null(meters->disk->second)}};
  if (meters->network)
    out["network_bytes_per_second"] = {{"in", tenth_or_null(meters->network->first)},
                                       {"out", tenth_or_null(meters->network->second)}};
  if (meters->load) {
    nlohmann::json load = nlohmann::json::array();
    // Gaps become null rather than being skipped, so each load keeps its position.
    for (double value : *meters->load) load.push_back(tenth_or_null(value));
    out["load"] = std::move(load);
  }
  return out;
}

nlohmann::json verb_theme_read(const ThemeColours& theme) {
  nlohmann::json ansi = nlohmann::json::array();
  // Kept in palette order, so position n in the array is terminal colour n.
  for (Color c : theme.ansi) ansi.push_back(hex(c));
  return {{"name", label(theme.name)},
          {"background", hex(theme.background)},
          {"panel", hex(theme.panel)},
          {"text", hex(theme.text)},
          {"muted", hex(theme.muted)},
          {"faint", hex(theme.faint)},
          {"accent", hex(theme.accent)},
          {"accent2", hex(theme.accent2)},
          {"cyan", hex(theme.cyan)},
          {"amber", hex(theme.amber)},
          {"danger", hex(theme.danger)},
          {"terminal",
           {{"foreground", hex(theme.foreground_terminal)},
            {"background", hex(theme.background_terminal)},
            {"cursor", hex(theme.cursor)},
            {"ansi", std::move(ansi)}}}};
}

}  // namespace tolvane
