// The runs an agent loop keeps on a machine's disk: one folder per run
// under /var/lib/agent/runs with its run.json record and its events.jsonl
// log, read (never written) through the machine's file system.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tazuri_kernel {

// Declared only, since the functions below take it by reference; a caller that opens or inspects
// one needs vfs.hpp as well.
struct Vfs;

inline constexpr std::string_view agent_runs_folder = "/var/lib/agent/runs";
inline constexpr std::size_t max_listed_runs = 512;
// 2 MiB for a whole record; the limit for one event line below is 512 KiB.
inline constexpr std::uint64_t max_run_record_bytes = 2097152;
inline constexpr std::size_t max_event_line_bytes = 524288;

enum class RunState : std::uint8_t { Running, Completed, Stopped, Failed };
enum class RunAs : std::uint8_t { Owner, Agent };

// A default record is a running one, started as the owner, with every counter at 0 but the three
// max_ limits and next_seq at 1. A field left unset therefore reads as a plausible value, not as
// missing.
struct AgentRunRecord {
  std::string id;
  RunState state = RunState::Running;
  RunAs as = RunAs::Owner;
  std::string name;
  std::vector<std::string> tools;
  std::string cwd;
  std::string home;
  bool native = false;
  std::string reason;
  std::string model;
  std::uint32_t context_len = 0;
  std::string origin;
  std::string started_by;
  std::string correlation;
  std::string goal;
  std::string system;
  std::uint32_t max_steps = 1;
  std::uint64_t max_tokens = 1;
  std::uint32_t max_minutes = 1;
  std::uint32_t steps = 0;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::int64_t started_at = 0;
  std::int64_t ended_at = 0;
  std::uint64_t order = 0;
  std::string answer;
  std::uint64_t next_seq = 1;
  std::uint32_t resumes = 0;
  std::uint32_t window_steps = 0;
  std::uint64_t window_tokens = 0;
  std::int64_t window_at = 0;
  std::uint64_t window_ms = 0;
};

std::optional<RunState> run_state_parse(std::string_view word);
std::optional<RunAs> run_as_parse(std::string_view word);
// Result and error are both strings, so test which one is held before using the text.
std::expected<std::string, std::string> agent_name_check(std::string_view name);
bool is_run_id(std::string_view text);
// Works on text alone, without a Vfs, so it can be given any bytes; a record that cannot be
// accepted comes back as an error text.
[[nodiscard]] std::expected<AgentRunRecord, std::string> agent_run_from_json(std::string_view text, std::string_view folder);

struct RunEvents {
  bool found = false;
  std::uint64_t last_seq = 0;
  std::string text;
  bool more = false;
};

std::vector<std::string> agent_runs_list(Vfs& vfs);
[[nodiscard]] std::expected<AgentRunRecord, std::string> agent_run_read(Vfs& vfs, std::string_view id);
RunEvents agent_run_events_since(Vfs& vfs, std::string_view id, std::uint64_t since, std::size_t budget);
// An empty result is distinct from a sequence number of 0, so test the optional itself and not its
// value.
std::optional<std::uint64_t> agent_run_last_seq(Vfs& vfs, std::string_view id);
std::optional<std::uint64_t> event_line_seq(std::string_view line);

}  // namespace tazuri_kernel
