// Following the coding agent's sessions on this computer from what it
// writes under its folder: the live-session records, each session's
// transcript read incrementally from where the last look stopped, the
// summary the panel shows, the session's helpers, and one scan pass that
// turns all of it into rows and activity steps. Read only; nothing here
// writes to that folder or signals the agent.
#pragma once

#include "agents/narration.hpp"

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time_text.hpp"

namespace tolvane::agents {

struct LiveStatus {
  enum class Kind : std::uint8_t { Busy, Idle, Other };
  Kind kind = Kind::Other;
  std::string other = "unknown";  // the text of Other
  friend bool operator==(const LiveStatus&, const LiveStatus&) = default;
};

// One "sessions/<digits>.json" record of a running agent process.
struct LiveSession {
  std::string session_id;
  std::string cwd;
  std::string name;
  std::string kind;
  LiveStatus status;
  std::int32_t pid = 0;
  std::optional<UtcTime> status_time;
  std::optional<UtcTime> start_time;
};

// Builds a record from a file's text; none when a rule refuses it.
std::optional<LiveSession> parse_live_session(std::string_view text, std::string_view file_name);

// What the panel and the notices show of a session, kept line by line.
struct SessionSummary {
  std::deque<std::pair<std::string, std::uint64_t>> token_ledger;  // at most 64
  std::uint64_t output_tokens = 0;
  std::deque<std::string> commit_calls;  // at most 256; survive a reset
  std::uint32_t commits = 0;             // survives a reset
  std::optional<std::string> ai_title;
  std::optional<std::string> custom_title;
  std::optional<std::string> last_prompt;
  std::optional<std::string> action_tool;
  std::optional<std::string> action_summary;
  std::optional<UtcTime> action_time;
  std::optional<std::string> pending_question;
  std::optional<std::string> thinking;
  std::optional<std::string> last_text;
  std::optional<std::string> model;
  std::optional<UtcTime> last_event_time;

  // Forgets everything but the commit calls and the commits.
  void reset();
};

void read_transcript_line(SessionSummary& summary, const nlohmann::json& line);

// The incremental reader of one JSON-lines file.
struct TranscriptTail {
  bool identity_known = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string partial;
  std::optional<std::filesystem::path> path;
  std::uint64_t offset = 0;
  std::uint64_t start_window = 0;  // 0 means 1 MiB
  bool skip_to_newline = false;
  bool opened = false;
};

inline constexpr std::uint64_t tail_default_window = 1'048'576;
inline constexpr std::uint64_t tail_helper_window = 262'144;
inline constexpr std::uint64_t tail_jump_bytes = 8'388'608;  // also the longest partial line kept

// What a read of the tail did besides feeding lines.
enum class TailOutcome : std::uint8_t { Nothing, Read, StartedOver, ReplacedFile, Jumped, Failed };

// Reads what was appended to `path` since the tail's offset (a start-over
// reads the last window only) and hands each complete line, parsed, to
// `each`. `before_start_over` runs before a start-over's window is read
// with what caused it. Adds the bytes read to `bytes_read`.
TailOutcome read_tail(TranscriptTail& tail, const std::filesystem::path& path, std::uint64_t& bytes_read,
                      const std::function<void(TailOutcome)>& before_start_over,
                      const std::function<void(const nlohmann::json&)>& each);

struct HelperInfo {
  std::filesystem::path path;
  std::string id;
  UtcTime modified{};
  std::string title;
  std::optional<std::string> agent_type;
};

struct HelperWatch {
  TranscriptTail tail{.start_window = tail_helper_window};
  NarrationState narration;
};

struct SessionWatch {
  TranscriptTail tail;
  SessionSummary summary;
  std::optional<std::filesystem::path> transcript;
  std::optional<UtcTime> next_search;
  std::vector<HelperInfo> helpers;  // at most 12, newest first
  std::optional<std::filesystem::path> helper_folder;
  std::optional<UtcTime> listed_at;
  std::map<std::filesystem::path, std::pair<std::string, std::optional<std::string>>> meta_cache;
  std::optional<NarrationState> narration;
  bool prime = false;
  std::map<std::string, HelperWatch> helper_watches;
  std::vector<std::int32_t> ancestors;
};

struct SessionFileCacheEntry {
  std::optional<LiveSession> record;
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
};

// One sub-agent of a session as its row shows it.
struct HelperEntry {
  std::string id;
  std::string title;
  std::optional<std::string> agent_type;
  UtcTime modified{};
  bool active = false;  // written to within the last 90 seconds
  friend bool operator==(const HelperEntry&, const HelperEntry&) = default;
};

// One local session as the watcher publishes it.
struct SessionRow {
  std::string session_id;
  std::string name;
  std::string cwd;
  std::string kind;
  LiveStatus status;
  std::int32_t pid = 0;
  std::optional<UtcTime> status_since;
  std::optional<UtcTime> started_at;
  std::optional<std::string> title;
  std::optional<std::string> last_prompt;
  std::optional<std::string> action_tool;
  std::optional<std::string> action_summary;
  std::optional<UtcTime> action_at;
  bool asking = false;
  std::optional<std::string> narration;
  std::optional<std::string> last_text;
  std::optional<std::string> model;
  std::uint64_t output_tokens = 0;
  std::uint32_t commits = 0;
  std::vector<HelperEntry> helpers;
  std::optional<UtcTime> last_event_at;
  std::filesystem::path transcript;
  std::vector<std::int32_t> ancestors;
  friend bool operator==(const SessionRow&, const SessionRow&) = default;
};

// The watcher thread's own state, carried from pass to pass.
struct ClaudeWatchState {
  std::optional<std::filesystem::path> folder;
  std::map<std::filesystem::path, SessionFileCacheEntry> session_files;
  bool narration = false;
  std::vector<SessionEvent> pending;
  std::map<std::string, SessionWatch> watches;
  std::uint64_t bytes_read = 0;
};

// The records of "sessions", in listing order, re-reading only files whose
// size or modification time changed.
std::vector<LiveSession> claude_session_status(ClaudeWatchState& state);

// Switches narration for every session; off drops narrations, helper
// watches and pending steps.
void set_narration(ClaudeWatchState& state, bool on);

// Brings one session's watch up to date for this pass.
void claude_sessions_scan(SessionWatch& watch, const std::filesystem::path& folder, const LiveSession& session,
                          UtcTime now, std::uint64_t& bytes_read, bool narration);

// Whether a process exists (signal 0 succeeds, or fails only for lack of
// permission). Only pids above 0 are asked about.
bool process_alive(std::int32_t pid);

struct ScanResult {
  std::vector<SessionRow> rows;
  std::vector<SessionEvent> steps;
};

// One pass: the live records whose process runs, each brought up to date,
// as rows (busy first, then by status time, newest first, then by pid)
// and the narrated steps of the pass.
ScanResult agent_scan_pass(ClaudeWatchState& state, bool narration, UtcTime now);

// One process of a process table: its parent (0 for none) and its start
// time (0 when unknown), in any unit that grows with time.
struct ProcessLink {
  std::int32_t parent = 0;
  std::uint64_t start_time = 0;
};
// A process table: a process's link, none when it is not in the table.
using ProcessLookup = std::function<std::optional<ProcessLink>(std::int32_t)>;

// The process's parent, grandparent and so on, nearest first, at most 24.
// The walk stops at the top of the tree or a process missing from the
// table, at a loop (back to the start or to an ancestor already taken),
// and before a parent that started after its child: that pid was reused,
// and the link is false.
std::vector<std::int32_t> ancestor_chain(std::int32_t pid, const ProcessLookup& table);

// ancestor_chain over the running processes, read from /proc.
std::vector<std::int32_t> ancestor_pids(std::int32_t pid);

// The time as the key and file stamps use it.
std::int64_t unix_millis(UtcTime t);

}  // namespace tolvane::agents
