// Which shell tab holds which coding-agent session: the map the session
// saver writes as each shell's `resume` block, rebuilt every 20 seconds from
// the Claude Code sessions running in the foreground of the tabs' terminals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace tolvane {

struct ShellAgentSession {
  std::string agent;       // the agent's command name; "claude" here
  std::string session_id;
  std::optional<std::string> name;           // none when the record's is empty
  std::optional<std::string> typed_command;  // restore-made: the tab's last command then
  bool running = false;    // false: typed by the restore, not seen running yet

  friend bool operator==(const ShellAgentSession&, const ShellAgentSession&) = default;
};

// The application's agent-session state: the map by tab id, a counter
// raised on every change (the session saver's fingerprint takes it) and the
// time of the last refresh.
struct AgentSessionMap {
  std::map<std::uint64_t, ShellAgentSession> entries;
  std::uint64_t revision = 0;
  std::optional<std::chrono::steady_clock::time_point> checked_at;
};

// What a refresh reads of one open tab.
struct AgentTabView {
  std::uint64_t id = 0;
  bool local_shell = false;  // a shell on a local pseudo-terminal
  std::optional<std::string> last_command;
  // The terminal's foreground process group; none when the pseudo-terminal
  // cannot tell. Asked only when some session is running, and only once.
  std::function<std::optional<pid_t>()> foreground_process_group;
};

// Whether a refresh is due: never run yet, or at least 20 whole seconds ago.
bool agent_sessions_due(const AgentSessionMap& sessions, std::chrono::steady_clock::time_point now);

// Rebuilds the map from the running interactive Claude Code sessions whose
// process leads the foreground of a local shell tab, keeping restore-made
// entries whose tab still shows the command the restore typed. Logs and
// raises the revision only when the map changed; leaves everything but
// `checked_at` alone when Claude Code's folder cannot be found.
void agent_sessions_refresh(AgentSessionMap& sessions, std::span<const AgentTabView> tabs,
                            std::chrono::steady_clock::time_point now);

// The signal-0 probe: the process exists (a permission refusal counts).
bool process_alive(std::int64_t pid);

}  // namespace tolvane
