// The companion's switchboard, the thread "daemon-observer": it takes every
// command sent to the companion, passes the user's messages, follow-ups and
// reflection requests on to the main loop, and turns terminal activity,
// file changes and the heartbeat into triggers. It is the only producer on
// the loop's channel, so it knows what still waits there: a trigger of a
// kind already waiting is coalesced into it, which keeps noisy terminals
// from filling the channel ahead of the user.
#pragma once

#include "daemon/events.hpp"
#include "daemon/heartbeat.hpp"

#include <base/channel.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tolvane::daemon {

using ObserverClock = std::function<std::chrono::steady_clock::time_point()>;

struct ObserverSetup {
  std::shared_ptr<base::Channel<CompanionCommand>> commands;  // received here only
  std::shared_ptr<base::Channel<DaemonEvent>> events;         // the main loop's; closed when the observer ends
  std::optional<std::chrono::milliseconds> heartbeat_interval;  // none: no heartbeat
  LastBrainCall last_brain_call;  // none: no call recorded
  bool ambient = false;           // ambient triggers on
  // Shows the user a System line; called when a message, follow-up or
  // reflection request cannot be handed to the main loop.
  std::function<void(std::string)> post_system_line;
  ObserverClock clock;                // monotonic now; the steady clock when empty
  std::function<double()> uniform;    // the heartbeat's draws in [0, 1); a seeded engine when empty
};

// The observer's state and decisions, driven by the thread below (tests
// drive it with their own instants).
class TriggerObserver {
 public:
  TriggerObserver(ObserverSetup setup, std::chrono::steady_clock::time_point start);

  // Handles one command at `now`; false once Shutdown arrived.
  bool handle(CompanionCommand command, std::chrono::steady_clock::time_point now);
  // Runs what is due at `now`: the heartbeat, the check for silence after
  // a failure.
  void wake(std::chrono::steady_clock::time_point now);
  // When something falls due without a command; none while nothing will.
  std::optional<std::chrono::steady_clock::time_point> next_wake() const;

 private:
  void activity(ActivityReport report, std::chrono::steady_clock::time_point now);
  void dispatch(std::vector<Trigger> candidates);
  void send_trigger(Trigger trigger);
  void pass_on(DaemonEvent event, std::string_view lost_text);
  void note_taken();
  std::optional<std::chrono::steady_clock::time_point> silence_check_due() const;
  void heartbeat(std::chrono::steady_clock::time_point now);

  ObserverSetup setup_;
  std::chrono::steady_clock::time_point start_;
  std::optional<std::chrono::steady_clock::time_point> heartbeat_at_;
  std::optional<std::chrono::steady_clock::time_point> last_input_;
  std::optional<std::chrono::steady_clock::time_point> last_failure_;
  std::optional<std::chrono::steady_clock::time_point> last_hint_;
  std::optional<std::string> last_command_line_;
  bool command_line_names_agent_ = false;
  std::deque<std::chrono::steady_clock::time_point> error_times_;
  // What this observer sent that may still wait in the loop's channel,
  // oldest first: a trigger's kind, or none for everything else.
  std::deque<std::optional<TriggerKind>> in_channel_;
  std::array<std::uint32_t, 16> waiting_per_kind_{};
};

// The thread body: handles commands and due work until Shutdown arrives or
// the command channel closes, then closes the loop's channel. Between them
// it sleeps: only a command or a due heartbeat or check wakes it.
void trigger_observer(ObserverSetup setup);

// Starts the thread; the error names why it could not start.
[[nodiscard]] std::expected<std::thread, std::string> start_trigger_observer(ObserverSetup setup);

// The first line of the text that is not blank (lines split at line feeds,
// a carriage return before one dropped), cut to `n` characters followed by
// "…" when longer; empty when every line is blank.
std::string first_line_clip(std::string_view text, std::size_t n);

}  // namespace tolvane::daemon
