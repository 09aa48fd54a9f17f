// The session watcher: one thread ("agents-claude") that keeps the local
// coding-agent sessions current for everything that shows agents. Each
// pass scans the agent's folder, compares the rows with the ones it
// published last, turns the differences into agent events and, while the
// activity stream is shown, into steps; then it sleeps 2, 6 or 15 s by
// what is on screen, or without a deadline while nothing needs agents.
#pragma once

#include "agents/activity.hpp"
#include "agents/session_scan.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::agents {

struct AgentEvent {
  enum class Kind : std::uint8_t { Appeared, Finished, Resumed, Gone, Committed, SubagentsStarted };
  Kind kind = Kind::Appeared;
  std::string id;
  std::string name;
  std::uint32_t active = 0;  // SubagentsStarted: how many run now
  friend bool operator==(const AgentEvent&, const AgentEvent&) = default;
};

// What the watcher publishes; the window copies it under the mutex and
// draws from the copy.
struct AgentsShared {
  std::mutex mutex;
  std::vector<SessionRow> rows;
  std::optional<std::string> folder_problem;
  bool loaded = false;
  std::vector<AgentEvent> events;  // taken by the window each frame
  std::uint64_t generation = 0;    // +1 with every published change
  std::uint64_t passes = 0;        // every pass, changed or not
};

// Switches the window writes and the watcher reads; the panel and the
// stream switches live in the feed (`agents_panel_wanted`, `wanted`).
struct AgentSwitches {
  std::atomic<bool> face_shown{false};
  std::atomic<bool> window_focused{true};
  std::atomic<bool> fleet_share{false};
};

// How long the watcher sleeps between passes.
struct WatcherCadence {
  std::chrono::milliseconds shown{2'000};       // focused, panel or stream shown
  std::chrono::milliseconds focused{6'000};     // focused, neither shown; or unfocused and sharing
  std::chrono::milliseconds unfocused{15'000};  // unfocused, not sharing
};

inline constexpr std::string_view folder_missing_text = "Claude Code's folder could not be found.";
inline constexpr std::string_view folder_unused_text = "Claude Code hasn't been run on this computer yet.";

// The events between two published row lists.
std::vector<AgentEvent> agent_events(const std::vector<SessionRow>& before, const std::vector<SessionRow>& after);

// A narrated step as the activity stream keeps it.
ActivityEntry activity_entry(const SessionStep& step);

// Hands a pass's events to the feed in order: each step is published, and
// each tool outcome fills the result of the call it answers, whether that
// call came in this pass or an earlier one. True when anything changed.
bool publish_session_events(ActivityFeed& feed, std::vector<SessionEvent> events, ActivityTime now);

struct WatcherParts {
  std::shared_ptr<ActivityFeed> feed;  // the stream, the two shown switches and the wake
  std::shared_ptr<AgentsShared> shared;
  std::shared_ptr<AgentSwitches> switches;
  std::function<void()> repaint;
  std::optional<std::filesystem::path> folder;  // the agent's folder, none when unknown
  WatcherCadence cadence;
};

class SessionWatcher {
public:
  // Starts the thread. It ends when the feed's first wake closes; the
  // destructor closes it and waits.
  [[nodiscard]] static std::expected<std::unique_ptr<SessionWatcher>, std::string> start(WatcherParts parts);
  ~SessionWatcher();
  SessionWatcher(const SessionWatcher&) = delete;
  SessionWatcher& operator=(const SessionWatcher&) = delete;

private:
  explicit SessionWatcher(WatcherParts parts) : parts_(std::move(parts)) {}
  void run();

  WatcherParts parts_;
  std::thread thread_;
};

}  // namespace tolvane::agents
