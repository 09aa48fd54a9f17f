// The session watcher's loop, its events and its steps.
#include "agents/session_watcher.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <system_error>

namespace tolvane::agents {
namespace fs = std::filesystem;
namespace {

using Kind = LiveStatus::Kind;

std::size_t active_helpers(const SessionRow& row) {
  return static_cast<std::size_t>(std::count_if(row.helpers.begin(), row.helpers.end(), [](const HelperEntry& h) { return h.active; }));
}

// The pointer refers into `rows`, so it is good only until that vector is changed or replaced.
// Null means no row has this id.
const SessionRow* find_row(const std::vector<SessionRow>& rows, const std::string& id) {
  for (const SessionRow& row : rows)
    if (row.session_id == id) return &row;
  return nullptr;
}

// The error_code overload of is_directory doesn't throw. A path that is missing, is not a folder
// or can't be examined gives false, so all three report the same text.
std::optional<std::string> folder_problem(const std::optional<fs::path>& folder) {
  if (!folder) return std::string(folder_missing_text);
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return std::string(folder_unused_text);
  return std::nullopt;
}

SessionStep watcher_step(const SessionRow& row, std::string_view text, std::string key, UtcTime time, StepKind kind) {
  SessionStep step;
  step.kind = kind;
  step.line = collapse_ws_clip(text, 160);
  step.key = std::move(key);
  step.origin = LocalAgent{row.name, row.session_id, row.pid, row.cwd, std::nullopt};
  step.time = time;
  return step;
}

// The switch has no default, so the compiler can warn when a StepKind is added without a case. A
// value outside the enum falls through to Note.
ActivityKind entry_kind(StepKind kind) {
  switch (kind) {
    case StepKind::Prompt: return ActivityKind::Prompt;
    case StepKind::Said: return ActivityKind::Said;
    case StepKind::ToolCall: return ActivityKind::ToolCall;
    case StepKind::GitCall: return ActivityKind::Commit;
    case StepKind::WaitingOnUser: return ActivityKind::TurnFinished;
    case StepKind::SessionEnded: return ActivityKind::Note;
  }
  return ActivityKind::Note;
}

}  // namespace

// Compares two passes by session id. A new session yields only Appeared, since there is no earlier
// row to compare with. Status changes count only between Busy and Idle directly: Busy, then Other,
// then Idle over three passes gives neither Finished nor Resumed.
std::vector<AgentEvent> agent_events(const std::vector<SessionRow>& before, const std::vector<SessionRow>& after) {
  using K = AgentEvent::Kind;
  std::vector<AgentEvent> events;
  for (const SessionRow& n : after) {
    const SessionRow* p = find_row(before, n.session_id);
    if (!p) {
      events.push_back({K::Appeared, n.session_id, n.name, 0});
      continue;
    }
    if (p->status.kind == Kind::Busy && n.status.kind == Kind::Idle) events.push_back({K::Finished, n.session_id, n.name, 0});
    if (p->status.kind == Kind::Idle && n.status.kind == Kind::Busy) events.push_back({K::Resumed, n.session_id, n.name, 0});
    if (n.commits > p->commits) events.push_back({K::Committed, n.session_id, n.name, 0});
    // Fires only on a jump from none to two or more between two passes. Going 0 to 3 reports 3,
    // while 0 to 1 to 2 reports nothing, because the earlier count is then no longer zero.
    if (active_helpers(*p) == 0 && active_helpers(n) >= 2)
      events.push_back({K::SubagentsStarted, n.session_id, n.name, static_cast<std::uint32_t>(active_helpers(n))});
  }
  for (const SessionRow& p : before)
    if (!find_row(after, p.session_id)) events.push_back({K::Gone, p.session_id, p.name, 0});
  return events;
}

ActivityEntry activity_entry(const SessionStep& step) {
  ActivityEntry entry;
  entry.time = activity_time_from(std::chrono::time_point_cast<std::chrono::system_clock::duration>(step.time));
  entry.origin = step.origin;
  if (!step.origin.detail.empty()) entry.folder = step.origin.detail;
  entry.kind = entry_kind(step.kind);
  entry.title = step.line;
  entry.text = step.body.value_or("");
  for (const StepSection& section : step.sections) {
    // A Pair section carries two texts, so it becomes two facts: a title "x" gives "x (before)"
    // and "x (after)".
    if (section.body == StepSection::Body::Pair) {
      entry.facts.emplace_back(section.title + " (before)", section.text);
      entry.facts.emplace_back(section.title + " (after)", section.after);
    } else {
      entry.facts.emplace_back(section.title, section.text);
    }
  }
  entry.key = step.key;
  entry.result_key = step.result_key;
  return entry;
}

// Handles events in the order given. An outcome is matched through the result_key that
// activity_entry copied from its step, so a step has to come before its outcome. True when at
// least one event altered the feed.
bool publish_session_events(ActivityFeed& feed, std::vector<SessionEvent> events, ActivityTime now) {
  bool changed = false;
  for (SessionEvent& event : events) {
    if (auto* outcome = std::get_if<ToolOutcome>(&event)) {
      const ActivityTime at =
          activity_time_from(std::chrono::time_point_cast<std::chrono::system_clock::duration>(outcome->time));
      if (feed.complete(outcome->result_key, ActivityResult{std::move(outcome->text), outcome->is_error, at}))
        changed = true;
      continue;
    }
    if (feed.publish(activity_entry(std::get<SessionStep>(event)), now)) changed = true;
  }
  return changed;
}

std::expected<std::unique_ptr<SessionWatcher>, std::string> SessionWatcher::start(WatcherParts parts) {
  std::unique_ptr<SessionWatcher> watcher(new SessionWatcher(std::move(parts)));
  try {
    // The thread holds a plain pointer to the watcher. It stays valid because the object lives on
    // the heap, doesn't move with its unique_ptr, and is joined in the destructor before its
    // members go.
    watcher->thread_ = std::thread([w = watcher.get()] { w->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return watcher;
}

SessionWatcher::~SessionWatcher() {
  // Closing comes before joining: it ends both waits in run(), which then returns. Without it the
  // join could block forever on a thread waiting with no deadline. The thread is not joinable when
  // start() failed to create it.
  parts_.feed->first_watcher.close();
  if (thread_.joinable()) thread_.join();
}

void SessionWatcher::run() {
  // Linux limits a thread name to 15 characters plus the terminator; this one has 13.
  pthread_setname_np(pthread_self(), "agents-claude");
  ActivityFeed& feed = *parts_.feed;
  AgentsShared& shared = *parts_.shared;
  AgentSwitches& switches = *parts_.switches;
  // Only this thread touches the state, so the scan needs no lock.
  ClaudeWatchState state;
  state.folder = parts_.folder;
  bool first = true;
  auto drain_wakes = [&] {
    while (feed.first_watcher.try_take()) {
    }
  };
  for (;;) {
    // Nothing needs agents: block without a deadline, dropping what only
    // narration needs, until the panel opens.
    if (!feed.agents_panel_wanted.load(std::memory_order_relaxed)) {
      // Each wake tests the switches again, so one that turned nothing on goes back to blocking. A
      // false wait() means the feed was closed and ends the thread.
      while (!feed.wanted.load(std::memory_order_relaxed) && !switches.face_shown.load(std::memory_order_relaxed) &&
             !switches.fleet_share.load(std::memory_order_relaxed)) {
        if (state.folder) set_narration(state, false);
        if (!feed.first_watcher.wait()) return;
        drain_wakes();
        if (feed.agents_panel_wanted.load(std::memory_order_relaxed)) break;
      }
    }

    const UtcTime now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    // Read once per pass, so the scan and the steps added below agree even if the switch flips
    // meanwhile.
    const bool narrate = feed.wanted.load(std::memory_order_relaxed);
    ScanResult pass = agent_scan_pass(state, narrate, now);
    std::optional<std::string> problem = folder_problem(state.folder);

    bool changed = false;
    {
      // Taken only after the scan, so readers of the shared rows don't wait on file reads. It is
      // released before the feed is published to and the repaint is called.
      std::lock_guard lock(shared.mutex);
      ++shared.passes;
      // The first pass never counts as the same, so even an empty result sets `loaded` and raises
      // the generation. It also makes no events, otherwise sessions already running would be
      // announced as new.
      const bool same = !first && pass.rows == shared.rows && problem == shared.folder_problem;
      if (!same) {
        if (!first) {
          auto events = agent_events(shared.rows, pass.rows);
          shared.events.insert(shared.events.end(), events.begin(), events.end());
          if (narrate) {
            for (const SessionRow& n : pass.rows) {
              const SessionRow* p = find_row(shared.rows, n.session_id);
              if (!p || p->status.kind != Kind::Busy || n.status.kind != Kind::Idle) continue;
              const UtcTime at = n.status_since.value_or(now);
              // The key holds the time the idle state began, so a later turn of the same session
              // gets a different key. Without a status time, the time of this pass stands in.
              pass.steps.push_back(watcher_step(
                  n, n.asking ? "is waiting for your answer" : "finished its turn — waiting on you",
                  fmt::format("cc/{}/idle/{}", n.session_id, unix_millis(at)), at, StepKind::WaitingOnUser));
            }
            // shared.rows still holds the previous pass here, which is how ended sessions are
            // found. It must not be replaced until this loop and agent_events are done.
            for (const SessionRow& p : shared.rows)
              if (!find_row(pass.rows, p.session_id))
                pass.steps.push_back(watcher_step(p, "the session ended", fmt::format("cc/{}/ended", p.session_id), now,
                                                  StepKind::SessionEnded));
          }
        }
        shared.rows = std::move(pass.rows);
        shared.loaded = true;
        shared.folder_problem = std::move(problem);
        ++shared.generation;
        changed = true;
      }
    }
    // Runs even when the rows are unchanged, since a pass can bring new steps without altering a
    // row.
    const bool merged = publish_session_events(
        feed, std::move(pass.steps), activity_time_from(std::chrono::time_point_cast<std::chrono::system_clock::duration>(now)));
    first = false;
    if ((changed || merged) && parts_.repaint) parts_.repaint();

    const bool focused = switches.window_focused.load(std::memory_order_relaxed);
    const bool shown = feed.agents_panel_wanted.load(std::memory_order_relaxed) || feed.wanted.load(std::memory_order_relaxed);
    // Focus decides first: a focused window uses `shown` while the panel or the feed is wanted,
    // else `focused`. An unfocused one ignores both and uses `focused` only while fleet_share is
    // on, else `unfocused`.
    const auto sleep = focused ? (shown ? parts_.cadence.shown : parts_.cadence.focused)
                               : (switches.fleet_share.load(std::memory_order_relaxed) ? parts_.cadence.focused
                                                                                        : parts_.cadence.unfocused);
    // A timeout simply leads to the next pass. After a wake the remaining ones are drained, so a
    // burst costs one pass instead of one each.
    const auto waited = feed.first_watcher.wait_for(sleep);
    if (waited == ActivityWake::Waited::Closed) return;
    if (waited == ActivityWake::Waited::Woken) drain_wakes();
  }
}

}  // namespace tolvane::agents
