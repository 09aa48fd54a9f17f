// Rebuilding tabs, focus and deck from the saved session.
#include "session/session_restore.hpp"

#include "base/log.hpp"
#include "deck/deck_snapshot.hpp"
#include "shell/scrollback.hpp"
#include "shell/shell_session.hpp"
#include "shell/shell_tab.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace tolvane {
namespace {

// Turns a saved session back into live tabs, an active position and a deck. Tabs are rebuilt one
// by one in saved order, and each gives either its new id or none. Those results stay lined up
// with the saved list, which is how the saved active position and the deck's references are
// translated afterwards. Shell tabs take the longest path: a resume plan, the spawn, then the
// saved details, with ids and agent entries written to the shared target only after the spawn
// succeeds.
const log::Target tabs_log{"tolvane::app::tabs"};
const log::Target vesks_log{"tolvane::app::vesks"};

// A saved key is taken over only when it has the shape keys are made in;
// anything else could name a file outside the spill folder or collide.
bool usable_key(std::string_view key) {
  // Both the length and the characters must fit: "../../../x" is long enough at 10 characters but
  // fails on its dots and slashes.
  if (key.size() < 8 || key.size() > 64) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::optional<std::uint64_t> restore_shell(RestoreTarget& target, const RestoreContext& context,
                                           TabSnapshot& snapshot) {
  // The id is only read here and used up at the end, so a failed spawn leaves it for the next tab.
  const std::uint64_t id = target.next_tab_id;
  ShellResumePlan plan = plan_shell_resume(context.resume_choice, snapshot.resume, snapshot.last_command, id);
  std::optional<std::string> typed;
  // Empty planned text is passed on as none, not as an empty string to type.
  if (!plan.typed.empty()) typed = plan.typed;
  auto spawned = spawn_shell_tab(id, context.waker, snapshot.cwd, std::move(typed), context.font_size);
  if (!spawned) {
    tabs_log.error("failed to restore tab (cwd={}): {}", snapshot.cwd ? "Some(" + *snapshot.cwd + ")" : "None",
                   spawned.error());
    return std::nullopt;
  }
  Tab tab = std::move(*spawned);
  tab.user_title = std::move(snapshot.user_title);
  // When the saved key is missing or refused, the tab keeps the key it was spawned with.
  if (snapshot.key && usable_key(*snapshot.key)) tab.key = *snapshot.key;
  tab.last_command = plan.last_command;
  if (context.restore_scrollback && snapshot.key) {
    // The spill was written under the saved key, even when that key is not
    // one the tab may keep.
    if (auto earlier = load_scrollback(*snapshot.key, context.saved_at)) set_restored_output(tab, std::move(*earlier));
  }
  // Recorded only after the spawn succeeded, so no entry points to a tab that does not exist.
  // Raising the revision makes the session fingerprint take in the new entry.
  if (plan.session) {
    target.agent_sessions.entries.insert_or_assign(id, std::move(*plan.session));
    ++target.agent_sessions.revision;
  }
  // This reads the tab's title and folder, so it must come before the tab is moved into the list.
  if (context.companion) {
    tab.shell()->observer = context.companion;
    send_tab_signal(context.companion, TabOpened{tab.title, tab.cwd});
  }
  ++target.next_tab_id;
  target.tabs.push_back(std::move(tab));
  return id;
}

}  // namespace

std::optional<std::uint64_t> restore_tab(RestoreTarget& target, const RestoreContext& context,
                                         TabSnapshot snapshot) {
  switch (snapshot.kind) {
    case TabSnapshotKind::Shell:
      return restore_shell(target, context, snapshot);
    case TabSnapshotKind::Daemon: {
      // The pet setting is tested first and wins even when a maker for the assistant's tab is set.
      if (context.pet) {
        tabs_log.info("session :: the pet is on — the assistant's tile is not restored");
        return std::nullopt;
      }
      if (!context.daemon_tab) {
        tabs_log.info("session :: skipping saved assistant tab — no assistant running");
        return std::nullopt;
      }
      const std::uint64_t id = target.next_tab_id;
      Tab tab = context.daemon_tab(id);
      tab.user_title = std::move(snapshot.user_title);
      if (snapshot.key && usable_key(*snapshot.key)) tab.key = *snapshot.key;
      ++target.next_tab_id;
      target.tabs.push_back(std::move(tab));
      return id;
    }
    case TabSnapshotKind::LocalMachine:
      if (!snapshot.machine_name || snapshot.machine_name->empty())
        tabs_log.info("session :: skipping a local machine tab with no name");
      else
        tabs_log.info("session :: skipping local machine {} — machines cannot be started here",
                      *snapshot.machine_name);
      return std::nullopt;
    case TabSnapshotKind::Vesk:
      // Only an absolute folder passes, so the hook below is not called with a missing or relative
      // one.
      if (!snapshot.vesk_folder || !snapshot.vesk_folder->starts_with('/')) {
        vesks_log.info("session :: skipping a vesk tile with no folder it could be in");
        return std::nullopt;
      }
      if (context.restore_vesk) return context.restore_vesk(snapshot);
      return std::nullopt;
    case TabSnapshotKind::Viewer: {
      if (!snapshot.viewer_path || snapshot.viewer_path->empty()) return std::nullopt;
      // With an error code passed in, a failing file check returns false instead of throwing and
      // ending the whole restore.
      std::error_code error;
      if (!std::filesystem::is_regular_file(*snapshot.viewer_path, error))
        tabs_log.info("session :: {} is gone; its viewer is not restored", *snapshot.viewer_path);
      return std::nullopt;
    }
    case TabSnapshotKind::Agent:
      return std::nullopt;
    case TabSnapshotKind::Retired:
      tabs_log.info("session :: skipping a tab this version does not restore");
      return std::nullopt;
  }
  // Every case above returns, so this is reached only when the kind matches none of them.
  return std::nullopt;
}

RestoredSession restore_session(RestoreTarget& target, const RestoreContext& context, SessionState state) {
  // One slot per saved tab, none for a skipped one. If the saved tabs are shell, viewer, shell and
  // ids start at 7, this holds 7, none, 8, and saved position 2 still finds id 8.
  std::vector<std::optional<deck::TabId>> restored;
  restored.reserve(state.tabs.size());
  for (TabSnapshot& snapshot : state.tabs) restored.push_back(restore_tab(target, context, std::move(snapshot)));

  RestoredSession out;
  if (state.active && *state.active < restored.size() && restored[*state.active]) {
    const std::uint64_t id = *restored[*state.active];
    // Looked up by id because skipped tabs shift positions: in that example id 8 sits at position
    // 1 of a list that began empty. An id that is not in the list leaves the active tab unset.
    auto it = std::find_if(target.tabs.begin(), target.tabs.end(), [id](const Tab& t) { return t.id == id; });
    if (it != target.tabs.end()) out.active = static_cast<std::size_t>(it - target.tabs.begin());
  }
  if (state.deck) out.deck = deck::deck_from_snapshot(*state.deck, restored);
  return out;
}

}  // namespace tolvane
