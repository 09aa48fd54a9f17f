// The activity stream's records: one step of an agent (`ActivityEntry`),
// the feed the agent watchers publish into (`ActivityFeed`, sequences
// from 1), the UI's ordered and bounded copy (`ActivityStream`) with its
// merge, trim and drain, and the where-line texts the dock shows.
#pragma once

#include <base/channel.hpp>

#include <atomic>
#include <chrono>
#include <compare>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace tolvane::agents {

// Where an agent runs; every variant carries its display name.
struct LocalAgent {  // a coding agent on this computer
  std::string name;
  std::string session_id;
  std::int32_t pid = 0;
  std::string detail;                 // the session's working folder
  std::optional<std::string> helper;  // the helper agent's title, for its steps
};
struct PlatformAgent {  // an agent of the agent platform, maybe inside a machine
  std::string name;
  std::optional<std::string> machine;
};
struct MachineAgent {  // an agent inside a machine
  std::string name;
  std::string machine;
};
struct RemoteAgent {  // an agent on another of the user's computers
  std::string name;
  std::string computer;
};
using AgentOrigin = std::variant<LocalAgent, PlatformAgent, MachineAgent, RemoteAgent>;

std::string_view agent_name(const AgentOrigin& origin);

// The agent's identity across the program: "cc/{session}" for a local
// coding agent, "machine/{machine}/{name}" for an agent in a machine, and
// for the agent platform's agents and other computers' agents (whose ids
// this origin does not carry yet) "brammock/{name}" and
// "remote/{computer}/{name}". Equal keys are the same agent.
std::string agent_key(const AgentOrigin& origin);

// "brammock", "brammock, on the machine {}", "on the machine {}", "on {}";
// empty for a local coding agent.
std::string agent_where_label(const AgentOrigin& origin);

enum class ActivityKind {
  Prompt, Said, ToolCall, Commit, TurnFinished, Working, RunStarted, RunFinished, RunFailed, RunStopped, Note,
};

// "your prompt", "what it said", "a tool call", …
std::string_view activity_kind_word(ActivityKind kind);

// A step's own time: compared as date, then second of the day, then fraction.
struct ActivityTime {
  std::int32_t days = 0;  // since 1970-01-01
  std::uint32_t seconds = 0;
  std::uint32_t nanos = 0;
  auto operator<=>(const ActivityTime&) const = default;
};

ActivityTime activity_time_from(std::chrono::system_clock::time_point at);

// The output of a tool call as its step shows it.
struct ActivityResult {
  std::string text;  // at most 32,768 bytes and a note of the rest
  bool is_error = false;
  ActivityTime time;
};

// An entry's tool result: empty until its output arrives, set at most once
// and never changed after. The feed fills it while views may be reading
// the entry, so reads and the fill are atomic; views only read it.
class ActivityResultSlot {
public:
  ActivityResultSlot() = default;
  // A copy is a new slot holding a copy of what the source held.
  ActivityResultSlot(const ActivityResultSlot& other);
  ActivityResultSlot& operator=(const ActivityResultSlot& other);
  ~ActivityResultSlot();

  // The result, or null while there is none; once set it stays, unchanged,
  // as long as the slot.
  const ActivityResult* get() const { return value_.load(std::memory_order_acquire); }
  // False, leaving the slot as it was, when it already holds a result.
  bool fill(ActivityResult result) const;

private:
  // Owned; set once from null by `fill`, freed with the slot.
  mutable std::atomic<const ActivityResult*> value_{nullptr};
};

// A piece of an entry that its window shows in full: a heading (may be
// empty) over a text (a command and its output, a diff, a message).
struct ActivityPart {
  std::string title;
  std::string text;
};

// One step of an agent as a watcher records it; immutable once published
// but for its result slot.
struct ActivityEntry {
  std::uint64_t sequence = 0;  // given by the feed, from 1
  ActivityTime time;
  AgentOrigin origin;
  std::optional<std::string> folder;
  ActivityKind kind = ActivityKind::Note;
  std::string title;
  std::string text;
  std::vector<std::pair<std::string, std::string>> facts;
  // The helper agent that took the step for its session, when one did.
  std::optional<std::string> helper;
  // How long the step took, when its watcher knows.
  std::optional<std::chrono::nanoseconds> duration;
  // A tool call whose output arrives later names it by this key; the feed
  // then fills `result` when that output is published.
  std::optional<std::string> result_key;
  // The step is a tool call with an output to come (or already come).
  bool expects_result = false;
  ActivityResultSlot result;
  // A tool call still waiting for its output.
  bool running() const { return expects_result && !result.get(); }
  std::vector<ActivityPart> parts;
  // Unique per step across every producer; a step read twice (a replayed
  // transcript, a poll that sees the same run) carries the same key and is
  // published once. Empty for steps that need no such check.
  std::string key;
};

using EntryHandle = std::shared_ptr<const ActivityEntry>;

// The title of an entry opened as a page: "{agent} · {line}", the line's
// white space collapsed and cut at 40 characters.
std::string entry_title(const ActivityEntry& entry);

// The bytes of every text the entry holds (its result's too, once set),
// for the stream's size cap.
std::size_t activity_entry_bytes(const ActivityEntry& entry);

inline constexpr std::size_t activity_max_entries = 4000;
inline constexpr std::size_t activity_max_bytes = 25'165'824;  // 24 MiB
// Open tool calls the feed waits on, and the length of their key queue
// before it is compacted to the keys still open.
inline constexpr std::size_t activity_max_open_calls = 2048;
inline constexpr std::size_t activity_open_call_queue = 4096;
// A tool result's own text bound, before its note of the rest.
inline constexpr std::size_t activity_result_bytes = 32'768;

// Drops the oldest entries while more than 4,000 remain or their texts
// together pass 24 MiB.
void activity_trim(std::vector<EntryHandle>& entries);

// The UI's stream; owned by the UI thread.
struct ActivityStream {
  std::vector<EntryHandle> entries;  // ascending by (time, sequence)
  std::vector<EntryHandle> pending;  // arrived while paused, in arrival order
  std::uint64_t last_sequence = 0;   // the highest sequence taken
  EntryHandle peeked;                // the entry whose card is open
  bool paused = false;
  bool changed = false;
  bool dirty = true;  // `entries` changed since the view last filtered them
};

// Inserts each entry so that `entries` stays ascending by time and, for
// equal times, by sequence (a new entry goes after every one that does not
// sort after it); then trims and sets `changed` and `dirty`.
void activity_merge(ActivityStream& stream, const std::vector<EntryHandle>& batch);

// Resumes a paused stream: what came in meanwhile joins the entries.
void activity_resume(ActivityStream& stream);

// One-slot wake channel: a pending wake covers any that follow it.
class ActivityWake {
public:
  void send() { (void)channel_.try_send(Wake{}); }
  void close() { channel_.close(); }
  // True for a wake, false once closed.
  bool wait() { return channel_.receive().has_value(); }
  bool try_take() { return channel_.try_receive().has_value(); }
  enum class Waited : std::uint8_t { Woken, TimedOut, Closed };
  // Waits at most `limit` for a wake.
  Waited wait_for(std::chrono::steady_clock::duration limit) {
    std::optional<Wake> out;
    switch (channel_.receive(out, std::stop_token{}, limit)) {
      case base::ReceiveStatus::Received: return Waited::Woken;
      case base::ReceiveStatus::Closed: return Waited::Closed;
      default: return Waited::TimedOut;
    }
  }

private:
  struct Wake {};
  base::Channel<Wake> channel_{1};
};

// The watchers' hand-over to the UI. Watchers publish; the UI drains and
// writes the `wanted` flags (the stream is shown; the agents panel is).
class ActivityFeed {
public:
  // Stamps the next sequence (the first is 1), keeps the entry among the
  // recent ones and raises `latest`. An entry whose key was among the
  // last 16,384 published is dropped: the answer is then empty. A step
  // dated more than 60 s after `now` is stored at `now`: a clock that ran
  // ahead must not pin its steps below everything that comes later. An
  // entry with a result key stays open until `complete` gives its output;
  // one that came with its result (`expects_result` and the slot set)
  // needs none.
  EntryHandle publish(ActivityEntry entry, ActivityTime now);
  EntryHandle publish(ActivityEntry entry);  // `now` read from the clock

  // Fills the result of the open call registered under `result_key` and
  // closes it. Nothing changes, and the answer is false, for a key never
  // registered or already answered, an entry that left the stream and
  // every view, an evicted call, or an entry that came with its result.
  bool complete(const std::string& result_key, ActivityResult result);

  std::uint64_t latest() const { return latest_.load(std::memory_order_acquire); }

  // The recent entries with a sequence above `after`, ascending by
  // sequence; empty when there are none.
  std::vector<EntryHandle> entries_after(std::uint64_t after) const;

  std::atomic<bool> wanted{false};
  std::atomic<bool> agents_panel_wanted{false};
  ActivityWake first_watcher;
  ActivityWake second_watcher;

private:
  mutable std::mutex mutex_;  // the watchers publish, the UI drains
  std::vector<EntryHandle> recent_;
  // Keys published lately, oldest first: a producer that reads the same
  // history twice must not show a step twice, and remembering every key
  // for ever would grow without bound.
  std::deque<std::string> seen_order_;
  std::unordered_set<std::string> seen_;
  // Tool calls waiting for their output, by result key, with the keys in
  // registration order: a call whose output never comes (its session
  // ended, its transcript was cut) must not be remembered for ever, so
  // beyond 2,048 the oldest is forgotten. Weak, so that an entry trimmed
  // from the stream and every view is not kept alive for its output.
  std::unordered_map<std::string, std::weak_ptr<const ActivityEntry>> open_calls_;
  std::deque<std::string> open_call_order_;
  std::uint64_t next_sequence_ = 1;
  std::atomic<std::uint64_t> latest_{0};
};

// A live local coding-agent session as the session watcher reports it.
struct LocalAgentSession {
  std::string session_id;
  std::int32_t pid = 0;
};

// The dock's drain of one frame: when the feed moved past the stream, the
// new entries go to `pending` while paused and into `entries` otherwise.
// Answers whether anything arrived.
bool activity_drain(const ActivityFeed& feed, ActivityStream& stream);

// Stores the stream's shown flag into the feed. The first watcher is woken
// whenever the flag changes, the second too when it turned on.
void sync_activity_wanted(ActivityFeed& feed, bool shown);

}  // namespace tolvane::agents
