// The answers of the five reading verbs, built from a plain picture of the
// application's state that the window fills in each pass. What a vesk may
// learn is decided here, field by field: no terminal contents, nothing a
// person or an agent wrote, labels cleaned and cut.
#pragma once

#include "base/color.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvane {

struct TileSummary {
  std::string title;
  std::optional<std::string> cwd;  // a local shell's folder, "~" for home
  std::string kind;                // "shell", "machine", "viewer", "agent", "daemon", "vesk"
  std::uint64_t id = 0;
  bool hot = false;
  bool minimized = false;
};

// A coding-agent session as the agents panel keeps it.
struct AgentSessionInfo {
  enum class State : std::uint8_t { Working, Waiting, Other };
  std::string title;
  bool asking = false;
  State state = State::Other;
  std::string status;               // the session's own status text, for Other
  std::optional<std::string> tool;  // the tool it is running
  std::size_t active_helpers = 0;
  std::optional<std::uint64_t> tile;  // the terminal tile its process runs in
};

struct AgentListRow {
  std::string name;
  std::string kind;
  std::string where;
  std::string state;
  std::string doing;
  std::optional<std::uint64_t> tile;
};

AgentListRow agent_session_row(const AgentSessionInfo& session, const std::string& place);

struct PlatformAgentInfo {
  std::string name;
  std::string status;  // "queued", "working", "done", "failed", "stopped", other
  std::int64_t turn = 0;
};

struct MachineAgents {
  std::string name;
  bool hidden = false;
  std::vector<AgentSessionInfo> sessions;
};

struct AgentsPicture {
  bool ready = false;
  std::vector<AgentSessionInfo> local;
  std::optional<std::vector<PlatformAgentInfo>> platform;  // when loaded
  std::vector<MachineAgents> machines;
  std::size_t waiting = 0;  // sessions waiting on the person, counted by the panel's rule
};

// A time with the UTC offset it was recorded in.
struct OffsetTime {
  std::int64_t unix_seconds = 0;
  std::uint32_t nanos = 0;
  std::int32_t offset_seconds = 0;
};

// "2026-12-18T15:04:05.250+01:00": never "Z", a fraction only when not zero,
// in 3, 6 or 9 digits.
std::string rfc3339_with_offset(const OffsetTime& at);

struct ActivityItem {
  std::string agent;
  std::string where;  // empty for this computer
  std::string what;   // the entry's own line
  OffsetTime at;
  int kind = 10;  // 0..10, in the activity kinds' order
};

struct MetersPicture {
  bool sampled = false;
  std::optional<double> cpu_percent;
  struct Memory {
    std::uint64_t used = 0;
    std::uint64_t total = 0;
    std::optional<double> percent;
  };
  std::optional<Memory> memory;
  std::variant<std::monostate, double, std::string> gpu;  // a reading, or only a status line
  struct Pair {
    std::optional<double> first;
    std::optional<double> second;
  };
  std::optional<Pair> disk;     // read, write
  std::optional<Pair> network;  // in, out
  std::optional<std::array<double, 3>> load;
};

struct ThemeColours {
  std::string name;
  Color background, panel, text, muted, faint, accent, accent2, cyan, amber, danger;
  Color foreground_terminal, background_terminal, cursor;
  std::array<Color, 16> ansi{};
};

nlohmann::json verb_tiles_list(const std::vector<TileSummary>& tiles);
nlohmann::json verb_agents_list(const AgentsPicture& agents);
// `recent` is none while the activity stream is off; else up to its 30
// latest entries in ascending time.
nlohmann::json verb_activity_recent(const std::optional<std::vector<ActivityItem>>& recent);
// `meters` is none while the meters are off.
nlohmann::json verb_meters_read(const std::optional<MetersPicture>& meters);
nlohmann::json verb_theme_read(const ThemeColours& theme);

}  // namespace tolvane
