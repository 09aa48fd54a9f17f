// What the window hands the running companion: the terminals' observations
// carried onto its command channel by a thread of the window's own, the
// recent text and folder of the shell tile the user is in, and the tiles'
// folders for its folder watcher.
#pragma once

#include "app/app.hpp"
#include "daemon/companion.hpp"
#include "shell/observation.hpp"

#include <vt/terminal.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::app {

// How much of the hot shell's text the companion reads: the newest lines,
// enough to hold a failed build's error with its context.
inline constexpr std::size_t terminal_tail_lines = 200;

// The terminal report the companion's observer reads for one observation;
// none for what it has no use for.
std::optional<daemon::ActivityReport> activity_report(ObservationEvent event);

// The newest `max_lines` lines of the terminal (history and screen, up to
// the last row holding text), wrapped rows joined, lines ending in "\n";
// empty when every row is blank.
std::string terminal_tail_text(const vt::Terminal& terminal, std::size_t max_lines);

// What the tail was last taken from: the tab and the state of its output.
struct TailSource {
  std::uint64_t tab_id = 0;
  Instant last_output{};
  int rows = 0, cols = 0, history = 0;
  friend bool operator==(const TailSource&, const TailSource&) = default;
};

// The window's link to one running companion. Dropping it closes the
// observation channel, which ends the feed thread; the thread holds only
// the two channels, never the companion's handle, so dropping the handle
// still stops the companion.
struct CompanionLink {
  CompanionLink() = default;
  CompanionLink(const CompanionLink&) = delete;
  CompanionLink& operator=(const CompanionLink&) = delete;
  ~CompanionLink();

  ObserverHandle observations;
  std::jthread feed;  // "daemon-feed"
  // The shell tab the user was last in, and what its tail was taken from.
  std::optional<std::uint64_t> hot_shell;
  std::optional<TailSource> tail_from;
  std::optional<std::optional<std::string>> folder_given;
  // The followers run on short-lived threads of their own; each takes its
  // turn under this lock and skips when a newer set was already handed over.
  struct Follow {
    std::mutex mutex;
    std::uint64_t applied = 0;
  };
  std::shared_ptr<Follow> follow = std::make_shared<Follow>();
  std::uint64_t follow_generation = 0;
};

// Starts the feed thread "daemon-feed": it sleeps until an observation
// arrives and hands its report to `commands` without waiting (a full
// channel drops it, as the observer's own senders do). None, logged, when
// the thread cannot start; the shells then report into a closed channel.
std::shared_ptr<CompanionLink> companion_link_start(std::shared_ptr<base::Channel<daemon::DaemonCommand>> commands);

// Once a frame, after the deck: the hot shell's tail and folder into the
// companion's slots when they changed, and the shell tiles' folders to the
// folder watcher when that set changed.
void companion_context_step(App& app);

}  // namespace tolvane::app
