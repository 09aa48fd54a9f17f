// The narration of a coding agent's transcript: each parsed line becomes
// plain-language steps (what the person asked, what the agent said, each
// tool it called with its detail sections) and the results of its tool
// calls, kept in one bounded queue per session or helper until the watcher
// drains it.
#pragma once

#include "agents/activity.hpp"
#include "agents/activity_text.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/time_text.hpp"

namespace tolvane::agents {

// The kinds of a step, as the views and notices tell them apart.
enum class StepKind : std::uint8_t {
  Prompt = 0,
  Said = 1,
  ToolCall = 2,
  GitCall = 3,        // a tool call that runs git commit or git push
  WaitingOnUser = 4,  // finished its turn, or waits for an answer
  SessionEnded = 10,
};

struct SessionStep {
  StepKind kind = StepKind::Said;
  std::string line;  // at most 160 characters
  std::vector<StepSection> sections;
  std::string key;  // unique per step
  std::optional<std::string> result_key;
  std::optional<std::string> body;  // said steps only
  LocalAgent origin;
  UtcTime time{};
};

// The result of a tool call, attached to the step with its result key.
struct ToolOutcome {
  std::string result_key;
  std::string text;  // at most 32,768 bytes and a note
  bool is_error = false;
  UtcTime time{};
};

using SessionEvent = std::variant<SessionStep, ToolOutcome>;

// The text bytes an event holds.
std::size_t session_event_bytes(const SessionEvent& event);

// One narrated session or helper. The queue holds at most 400 steps (the
// quiet limit while history is replayed), 2 × that + 32 items and the
// byte cap of text, but always its newest item.
struct NarrationState {
  std::string key;  // "cc/{session}" or "cc/{session}/{helper}"; begins every step key
  LocalAgent origin;
  std::deque<SessionEvent> queue;
  std::uint64_t steps = 0;
  std::uint64_t bytes = 0;
  std::uint64_t byte_cap = 2'097'152;
  std::uint64_t quiet_limit = 40;
  UtcTime time{};       // for lines without a readable time
  bool helper = false;  // reading a helper's own transcript
  bool quiet = false;   // replaying history

  static NarrationState for_session(std::string session_id, LocalAgent origin);
  static NarrationState for_helper(std::string_view session_id, std::string_view helper_id, LocalAgent origin);
};

inline constexpr std::uint64_t narration_step_limit = 400;

void push_session_event(NarrationState& state, SessionEvent event);
void trim_activity_queue(NarrationState& state);
std::vector<SessionEvent> drain_activity_items(NarrationState& state);

// A said step for a non-blank text, keyed "{key}/{local_key}".
void push_said_step(NarrationState& state, std::string_view text, UtcTime time, std::string_view local_key);

// Turns one parsed transcript line into events at the back of the queue.
void transcript_narrator(NarrationState& state, const nlohmann::json& line);

// Splits bytes at line feeds, trims each piece, skips blank pieces and
// pieces that are not JSON (a debug line each) and calls `each` on the
// others in order.
template <typename F>
void for_each_json_line(std::string_view bytes, F&& each);

// Feeds complete lines to the narrator.
void feed_transcript_lines(NarrationState& state, std::string_view bytes);

// Logs a transcript line that is not JSON at debug level.
void note_unreadable_line(std::string_view line);

template <typename F>
void for_each_json_line(std::string_view bytes, F&& each) {
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    bytes = nl == std::string_view::npos ? std::string_view{} : bytes.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r' ||
                             line.front() == '\f' || line.front() == '\n'))
      line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                             line.back() == '\f' || line.back() == '\n'))
      line.remove_suffix(1);
    if (line.empty()) continue;
    auto parsed = json::read(line);
    if (!parsed) {
      note_unreadable_line(line);
      continue;
    }
    each(*parsed);
  }
}

}  // namespace tolvane::agents
