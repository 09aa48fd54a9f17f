// The window's side of the running companion: the feed thread that turns
// the shells' observations into terminal reports on the companion's
// command channel, and the frame step that keeps the hot shell's tail and
// folder, and the watched tile folders, current.
#include "app/companion/companion_link.hpp"

#include "base/log.hpp"
#include "daemon/actions.hpp"
#include "daemon/watcher.hpp"
#include "shell/shell_session.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <type_traits>
#include <variant>

namespace tolvane::app {
namespace {

// Keeps the companion informed by two routes. Observations pass through a channel to the feed
// thread, which turns each into a report with activity_report and posts it as a command.
// companion_context_step compares the hot shell's tail and folder, and the set of tile folders,
// with what was last handed over, and passes on only differences. CompanionLink remembers the tail
// and folder, while the folder set is kept in App. The link's destructor closes the observation
// channel before its thread member is joined.
const log::Target logger{"tolvane::app"};

void feed_loop(std::stop_token stop, ObserverHandle observations,
               std::shared_ptr<base::Channel<daemon::DaemonCommand>> commands) {
  pthread_setname_np(pthread_self(), "daemon-feed");
  for (;;) {
    std::optional<ObservationEvent> event;
    // Any status but Received, such as a closed channel or a requested stop, ends the thread.
    if (observations->receive(event, stop) != base::ReceiveStatus::Received) return;
    std::optional<daemon::ActivityReport> report = activity_report(std::move(*event));
    if (!report) continue;
    (void)commands->try_send(daemon::DaemonCommand{daemon::Activity{std::move(*report)}});
  }
}

// The shell tab the user is in: the tab in front when it is a shell, else
// the shell the user was last in while it is still open.
Tab* hot_shell_tab(App& app, CompanionLink& link) {
  if (app.active < app.tabs.size() && app.tabs[app.active].shell()) {
    // The id is remembered so that moving from shell 7 to a viewer tab still gives shell 7 as the
    // hot one.
    link.hot_shell = app.tabs[app.active].id;
    return &app.tabs[app.active];
  }
  if (!link.hot_shell) return nullptr;
  auto found = std::find_if(app.tabs.begin(), app.tabs.end(),
                            [&](const Tab& tab) { return tab.id == *link.hot_shell && tab.shell(); });
  if (found == app.tabs.end()) {
    // Forgetting the closed tab makes later calls return null at once, until a shell is in front
    // again.
    link.hot_shell.reset();
    return nullptr;
  }
  return &*found;
}

void tail_step(App& app, CompanionLink& link) {
  daemon::DaemonHandle& handle = *app.daemon;
  Tab* tab = hot_shell_tab(app, link);
  std::optional<TailSource> source;
  if (tab) {
    const vt::Terminal& terminal = tab->shell()->terminal;
    // These few values stand in for the text, so an unchanged terminal costs a comparison and not
    // a fresh read of its lines.
    source = TailSource{tab->id, tab->last_output, terminal.rows(), terminal.cols(), terminal.history_size()};
  }
  // With no shell so far both sides are empty and nothing is written. Once the hot shell closes,
  // the empty source differs from the stored one and an empty tail replaces the old text.
  if (handle.slots && source != link.tail_from) {
    std::string tail = tab ? terminal_tail_text(tab->shell()->terminal, terminal_tail_lines) : std::string();
    {
      // The text is built before the lock is taken, so the lock covers only a move.
      std::lock_guard lock(handle.slots->mutex);
      handle.slots->terminal_tail = std::move(tail);
    }
    link.tail_from = source;
  }
  std::optional<std::string> folder = tab ? tab->cwd : std::nullopt;
  // folder_given is an optional within an optional: an empty outer one means nothing was handed
  // over yet, so the first pass writes even when there is no folder.
  if (handle.actions && link.folder_given != folder) {
    {
      std::lock_guard lock(handle.actions->folder_mutex);
      handle.actions->hot_tile_folder = folder;
    }
    link.folder_given = std::move(folder);
  }
}

// Whether the shell tabs' folders, each once in tab order, are still the
// set last handed over; asked every frame, so it copies nothing.
bool folders_unchanged(const App& app) {
  // Walks the tabs against the stored list, where the first `matched` entries are the folders met
  // so far. With /a and /b stored, tabs in /a, /b, /a match, since the third is already among
  // those met. Tabs in /b, /a do not, because order counts.
  const std::vector<std::string>& given = app.companion_folders;
  std::size_t matched = 0;
  for (const Tab& tab : app.tabs) {
    if (!tab.shell() || !tab.cwd) continue;
    const auto seen = given.begin() + static_cast<std::ptrdiff_t>(matched);
    if (std::find(given.begin(), seen, *tab.cwd) != seen) continue;
    if (matched == given.size() || given[matched] != *tab.cwd) return false;
    ++matched;
  }
  // Catches a folder that has gone: with /a and /b stored and only /a open, matched ends at 1, not
  // 2.
  return matched == given.size();
}

void follow_step(App& app, CompanionLink& link) {
  if (folders_unchanged(app)) return;
  std::vector<std::string> folders;
  for (const Tab& tab : app.tabs)
    if (tab.shell() && tab.cwd && std::find(folders.begin(), folders.end(), *tab.cwd) == folders.end())
      folders.push_back(*tab.cwd);
  app.companion_folders = folders;
  const std::uint64_t generation = ++link.follow_generation;
  try {
    // The thread holds the watcher weakly, so it does not keep it alive by waiting, and shares
    // ownership of the lock, which may have to outlive the link.
    std::thread([folders = std::move(folders), watcher = std::weak_ptr(app.daemon->watcher), follow = link.follow,
                 generation] {
      pthread_setname_np(pthread_self(), "daemon-follow");
      std::lock_guard lock(follow->mutex);
      // Threads may get the lock out of order. If set 2 was applied first, set 1 finds applied at
      // 2 and leaves without undoing it.
      if (generation < follow->applied) return;
      daemon::follow_tile_folders(folders, watcher);
      follow->applied = generation;
    }).detach();
  } catch (const std::system_error& error) {
    logger.warn("daemon :: could not start the tile-folder follower: {}", error.what());
  }
}

}  // namespace

CompanionLink::~CompanionLink() {
  if (observations) observations->close();
}

std::optional<daemon::ActivityReport> activity_report(ObservationEvent event) {
  return std::visit(
      [](auto&& seen) -> std::optional<daemon::ActivityReport> {
        using Seen = std::decay_t<decltype(seen)>;
        // The last branch takes whatever the others do not name, so a new kind of observation
        // would be reported as "tab closed" until it gets its own branch.
        if constexpr (std::is_same_v<Seen, OutputChunk>)
          return daemon::OutputReport{seen.bytes, std::move(seen.preview)};
        else if constexpr (std::is_same_v<Seen, CommandCaptured>)
          return daemon::InputReport{std::move(seen.command), seen.pasted};
        else if constexpr (std::is_same_v<Seen, TextPasted>)
          return daemon::InputReport{std::move(seen.text), true};
        else if constexpr (std::is_same_v<Seen, FolderChanged>)
          return daemon::DirChangeReport{std::move(seen.folder)};
        else if constexpr (std::is_same_v<Seen, TabOpened>)
          return daemon::OtherReport{"tab opened"};
        else
          return daemon::OtherReport{"tab closed"};
      },
      std::move(event));
}

std::string terminal_tail_text(const vt::Terminal& terminal, std::size_t max_lines) {
  if (max_lines == 0) return {};
  // History rows have negative numbers: with 3 rows of history and a 24-row screen, rows run from
  // -3 to 23.
  const int oldest = -terminal.history_size();
  int last = terminal.rows() - 1;
  while (last >= oldest && terminal.row_text(last).empty()) --last;
  if (last < oldest) return {};
  // Newest line first, each from the rows it wraps over.
  std::vector<std::string> lines;
  // max_lines counts joined lines, not rows. If row 4 wraps into row 5, end 5 gives start 4, both
  // rows become one line, and the search goes on from row 3.
  for (int end = last; end >= oldest && lines.size() < max_lines;) {
    int start = end;
    while (start > oldest && terminal.row_wrapped(start - 1)) --start;
    std::string line;
    for (int row = start; row <= end; ++row) line += terminal.row_text(row);
    lines.push_back(std::move(line));
    end = start - 1;
  }
  std::string text;
  // The lines were gathered newest first, so they are read backwards to restore reading order.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) text.append(*line).push_back('\n');
  return text;
}

std::shared_ptr<CompanionLink> companion_link_start(std::shared_ptr<base::Channel<daemon::DaemonCommand>> commands) {
  auto link = std::make_shared<CompanionLink>();
  link->observations = std::make_shared<ObservationChannel>();
  if (!commands) {
    // Without a command channel the caller still gets a usable link, whose observations go into a
    // closed channel.
    link->observations->close();
    return link;
  }
  try {
    // std::jthread passes its own stop token as the first argument, so the call does not name one.
    link->feed = std::jthread(feed_loop, link->observations, std::move(commands));
  } catch (const std::system_error& error) {
    logger.warn("daemon :: could not start the terminal feed: {}", error.what());
    link->observations->close();
  }
  return link;
}

void companion_context_step(App& app) {
  // Both steps dereference the companion and the link without checking again.
  if (!app.daemon || !app.companion_link) return;
  tail_step(app, *app.companion_link);
  follow_step(app, *app.companion_link);
}

}  // namespace tolvane::app
