// Views of real tabs for the spill pass and the agent-session refresh.
#include "session/tab_views.hpp"

#include "shell/shell_session.hpp"

#include <variant>

namespace tolvane {
namespace {

// Turns each tab into a small view and hands the views to the pass that does the work, so that
// pass needs no knowledge of tabs. A tab with no shell, or a shell whose link is not a local
// pseudo-terminal, yields null here, and both views then report it as not a local shell.
const LocalPty* local_pty(const Tab& tab) {
  const ShellSession* shell = tab.shell();
  return shell ? std::get_if<LocalPty>(&shell->link) : nullptr;
}

}  // namespace

SpillTab spill_view(Tab& tab) {
  SpillTab view;
  view.key = tab.key;
  if (ShellSession* shell = tab.shell()) {
    view.local_shell = local_pty(tab) != nullptr;
    view.restored_pending = shell->restored_output.has_value();
    view.last_output = tab.last_output;
    // These pointers reach into the live session: the pass writes the spill time straight back, so
    // the view must not outlive the tab's shell.
    view.spilled_at = &shell->spilled_at;
    view.terminal = &shell->terminal;
  }
  return view;
}

AgentTabView agent_tab_view(const Tab& tab) {
  AgentTabView view;
  view.id = tab.id;
  view.last_command = tab.last_command;
  const LocalPty* local = local_pty(tab);
  view.local_shell = local != nullptr;
  if (local && local->session) {
    // The callback holds its own share of the session, so asking stays valid even after the tab
    // lets go of it.
    std::shared_ptr<pty::Session> session = local->session;
    view.foreground_process_group = [session]() -> std::optional<pid_t> {
      auto leader = session->foreground_leader();
      if (!leader) return std::nullopt;
      return static_cast<pid_t>(*leader);
    };
  }
  return view;
}

std::size_t scrollback_spill(std::vector<Tab>& tabs, std::span<const std::string> closed_keys,
                             const SpillSettings& settings, bool force, SpillClock::time_point now) {
  std::vector<SpillTab> views;
  views.reserve(tabs.size());
  // Views keep the order of the tabs, which must not be closed while the pass runs.
  for (Tab& tab : tabs) views.push_back(spill_view(tab));
  return scrollback_spill(std::span<SpillTab>(views), closed_keys, settings, force, now);
}

void agent_sessions_refresh(AgentSessionMap& sessions, const std::vector<Tab>& tabs,
                            std::chrono::steady_clock::time_point now) {
  std::vector<AgentTabView> views;
  views.reserve(tabs.size());
  for (const Tab& tab : tabs) views.push_back(agent_tab_view(tab));
  agent_sessions_refresh(sessions, std::span<const AgentTabView>(views), now);
}

}  // namespace tolvane
