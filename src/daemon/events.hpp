// What wakes the companion and what its two channels carry: commands from
// the application, the file watchers and the handle into the trigger
// observer, and the observer's events into the main loop. Both channels
// hold `daemon_channel_capacity` messages; no send on them waits, and a
// message that finds its channel full is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvane::daemon {

// Enough for a burst of clicks and triggers, small enough that a stalled
// main loop is noticed.
inline constexpr std::size_t daemon_channel_capacity = 256;

// The companion acts on its own results at most this many steps in a row.
inline constexpr std::uint32_t chain_depth_cap = 6;

// Why the companion wakes without a user message, in number order.
enum class TriggerKind : std::uint8_t {
  heartbeat,
  large_input,
  large_output,
  error_burst,
  idle_after_failure,
  claude_drift,
  user_addressed,  // the user named the companion in a command: a direct turn, never gated
  file_change,
  scheduled_note,
};

// The kind's name as prompts and chat lines show it.
std::string_view trigger_kind_name(TriggerKind kind);

struct Trigger {
  std::string note;  // what happened, in the producer's words
  std::chrono::steady_clock::time_point at;
  std::uint32_t salience = 0;
  TriggerKind kind = TriggerKind::heartbeat;
  // The note quotes words that did not come from the user's keyboard (a
  // paste): the turn it starts is a chain with outside words in view, as
  // is every turn a mention in the terminal starts, pasted or typed, since
  // the terminal's own words are in its prompt.
  bool outside_words = false;
};

// Where a chain of the companion's own steps stands; every turn carries one
// and hands it to the effects of its reply.
struct ChainContext {
  std::uint32_t depth = 0;  // self-effect steps taken so far
  std::shared_ptr<const std::string> origin;  // the user's message that began the chain
  bool ambient = false;        // began without the user: paid from the ambient budget
  bool outside_words = false;  // words from outside this computer entered the chain
};

// A result handed back for the next step: a self-effect's (with the chain
// that ran it) or a clicked action's (no chain: the user started it).
struct FollowUp {
  std::string summary;  // the tool call's one-line label
  std::string output;
  bool ok = false;
  std::optional<ChainContext> chain;
  bool untrusted = false;  // the output is words from outside this computer
  bool batch = false;      // the output holds several results under their own headings
};

struct UserMessage {
  std::string text;
};
struct ReflectNow {};

// What the main loop's channel carries; the trigger observer is its only
// producer.
using DaemonEvent = std::variant<Trigger, UserMessage, FollowUp, ReflectNow>;

// A terminal tile's report. The observer reads these three; `Other` stands
// for the reports it ignores.
struct OutputReport {
  std::uint64_t bytes = 0;
  std::string preview;
};
struct InputReport {
  std::string text;  // typed or pasted into a shell
  bool pasted = false;  // the text came in as a paste, not from the keyboard
};
struct DirChangeReport {
  std::string folder;
};
struct OtherReport {
  std::string kind;
};
using ActivityReport = std::variant<OutputReport, InputReport, DirChangeReport, OtherReport>;

struct Activity {
  ActivityReport report;
};
struct UserText {
  std::string text;
};
struct HeartbeatPoke {};
struct FileChanges {
  std::vector<std::string> paths;
  // Untrusted: file names and `git diff` output (or a model's sentence
  // about them) are words from outside the user's keyboard.
  std::string description;
};
struct Shutdown {};

// What the companion's command channel carries, into the trigger observer.
using CompanionCommand = std::variant<Activity, UserText, FollowUp, HeartbeatPoke, ReflectNow, FileChanges, Shutdown>;

}  // namespace tolvane::daemon
