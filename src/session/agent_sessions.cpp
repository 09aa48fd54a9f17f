// Refreshing the map of agent sessions held by shell tabs.
#include "session/agent_sessions.hpp"

#include <signal.h>

#include <cerrno>
#include <climits>
#include <set>
#include <vector>

#include "agents/claude_sessions.hpp"
#include "base/log.hpp"

namespace tolvane {
namespace {

// Keeps the map from shell tabs to Claude Code sessions current. Once the interval has passed, a
// refresh collects the live interactive session records, matches their processes to the tabs'
// foreground process groups and carries over restore-made entries. The result is built aside and
// replaces the shared map only when the two differ.
constexpr auto kRefreshEvery = std::chrono::seconds(20);

const log::Target& logger() {
  static const log::Target target("tolvane::app::resume");
  return target;
}

std::vector<agents::ClaudeSession> live_interactive_sessions() {
  auto dir = agents::claude_config_dir();
  std::vector<agents::ClaudeSession> kept;
  if (!dir) return kept;
  std::set<std::string> seen;
  for (auto& record : agents::read_claude_sessions(*dir)) {
    if (!record.kind.empty() && record.kind != "interactive") continue;
    if (record.pid <= 0 || !process_alive(record.pid)) continue;
    // Liveness is tested first, so a dead process's record cannot use up a session id that a live
    // one shares; among live duplicates the first one read wins.
    if (!seen.insert(record.session_id).second) continue;
    kept.push_back(std::move(record));
  }
  return kept;
}

}  // namespace

bool process_alive(std::int64_t pid) {
  // The range check must come before the narrowing cast: 4294967297 would become 1. It also keeps
  // out 0 and negatives, which kill takes as process groups.
  if (pid <= 0 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool agent_sessions_due(const AgentSessionMap& sessions, std::chrono::steady_clock::time_point now) {
  if (!sessions.checked_at) return true;
  // The cast drops fractions, so 19.9 seconds count as 19 and are not yet due.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *sessions.checked_at) >= kRefreshEvery;
}

void agent_sessions_refresh(AgentSessionMap& sessions, std::span<const AgentTabView> tabs,
                            std::chrono::steady_clock::time_point now) {
  // Stamped before the early return below, so a missing folder also waits a full interval before
  // the next look.
  sessions.checked_at = now;
  std::map<std::uint64_t, ShellAgentSession> found;

  bool any_shell = false;
  for (const auto& tab : tabs) any_shell = any_shell || tab.local_shell;
  if (any_shell) {
    // Without Claude Code's folder nothing can be known; keep what we have.
    if (!agents::claude_config_dir()) return;
    const auto records = live_interactive_sessions();
    if (!records.empty()) {
      for (const auto& tab : tabs) {
        if (!tab.local_shell || !tab.foreground_process_group) continue;
        const auto group = tab.foreground_process_group();
        if (!group) continue;
        for (const auto& record : records) {
          // A process group's id is its leader's pid, so equality means the session's process
          // leads the foreground job.
          if (record.pid != *group) continue;
          found[tab.id] = ShellAgentSession{
              "claude", record.session_id,
              record.name.empty() ? std::nullopt : std::optional<std::string>(record.name),
              std::nullopt, true};
          break;
        }
      }
    }
  }

  // A resume command typed by the restore and not yet run stays tracked
  // while its tab still shows it as the last command.
  for (const auto& [id, entry] : sessions.entries) {
    if (entry.running || found.contains(id)) continue;
    for (const auto& tab : tabs) {
      if (tab.id == id && tab.last_command == entry.typed_command) {
        found.emplace(id, entry);
        break;
      }
    }
  }

  if (found == sessions.entries) return;
  for (const auto& [id, entry] : found) {
    auto old = sessions.entries.find(id);
    if (old == sessions.entries.end() || old->second != entry)
      logger().info("session :: tab {} holds agent session {} ({})", id, entry.session_id,
                    entry.running ? "running" : "not seen yet");
  }
  for (const auto& [id, entry] : sessions.entries)
    if (!found.contains(id)) logger().info("session :: tab {} no longer holds an agent session", id);
  // Replaced last, because both log loops compare the old map with the new one.
  sessions.entries = std::move(found);
  ++sessions.revision;
}

}  // namespace tolvane
