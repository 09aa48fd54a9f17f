// The companion's schedule as kept in schedule.jsonl: an append-only log
// with one record per line, tagged by "op". "add" carries a whole entry;
// "cancel" and "fired" retire one by its id, wherever their line stands.
// At start the pending entries are those added and never retired, in file
// order.
#pragma once

#include "base/time_text.hpp"
#include "daemon/tool_call.hpp"
#include "records/wire.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvane::daemon {

using records::Uuid;

// What happens when an entry is due.
struct ScheduleKind {
  struct Reminder {  // the body is shown in the companion's chat
    std::string body;
    friend bool operator==(const Reminder&, const Reminder&) = default;
  };
  struct Prompt {  // the body goes to the companion's brain
    std::string body;
    friend bool operator==(const Prompt&, const Prompt&) = default;
  };
  struct Tool {  // the call runs; the label is its one line, taken when the entry was made
    ToolCall tool;
    std::string label;
    friend bool operator==(const Tool&, const Tool&) = default;
  };
  std::variant<Reminder, Prompt, Tool> value;
  friend bool operator==(const ScheduleKind&, const ScheduleKind&) = default;
};

struct Recurrence {
  std::uint64_t interval_secs = 0;
  std::optional<UtcTime> until;                // no firing is scheduled after it
  std::optional<std::uint32_t> runs_remaining;  // the firing that is due included; none: no limit
  friend bool operator==(const Recurrence&, const Recurrence&) = default;
};

struct ScheduleEntry {
  Uuid id;  // a repeating action gets a new one for each firing
  UtcTime at;
  UtcTime created_at;
  std::optional<std::string> note;
  ScheduleKind kind;
  std::optional<Recurrence> recurrence;
  // Made on the user's behalf: a due prompt reaches the brain as the
  // user's own message, else as a trigger.
  bool by_operator = false;
  friend bool operator==(const ScheduleEntry&, const ScheduleEntry&) = default;
};

// One line of the log.
struct LogEntry {
  struct Add {
    ScheduleEntry entry;
    friend bool operator==(const Add&, const Add&) = default;
  };
  struct Cancel {
    Uuid id;
    UtcTime at;  // when it was cancelled
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  struct Fired {
    Uuid id;
    UtcTime at;  // when it fired
    friend bool operator==(const Fired&, const Fired&) = default;
  };
  std::variant<Add, Cancel, Fired> value;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// The readers: one JSON object each, its tag (`op`, or `kind` of a
// ScheduleKind) anywhere among the members; members that are no field are
// skipped; a tag or field missing, given twice or of the wrong kind is
// refused with a text naming it. Times are RFC 3339 text with any offset,
// ids UUID text.
records::Read<LogEntry> log_entry_deserialize(records::Reader& r, const records::Json& value);
records::Read<ScheduleEntry> schedule_entry_deserialize(records::Reader& r, const records::Json& value);
records::Read<ScheduleKind> schedule_kind_deserialize(records::Reader& r, const records::Json& value);
records::Read<Recurrence> recurrence_deserialize(records::Reader& r, const records::Json& value);

// One line: exactly one JSON value, nothing but white space after it.
std::expected<LogEntry, std::string> log_entry_from_str(std::string_view line);

// The line as the log holds it, without its line feed: compact, every
// field in order, an unset one as null, times in UTC with "Z".
std::string log_entry_line(const LogEntry& entry);

// Appends the line and its line feed in one write (on a line of its own
// after a line a crash cut), creating the file (owner read and write only)
// when missing and never following a link planted under its name; the
// system's error when that fails.
[[nodiscard]] std::expected<void, std::error_code> schedule_log_append(const std::filesystem::path& path,
                                                                       const LogEntry& entry);
// The same for several lines in one write, so that they land together;
// a kill inside the write can still cut it between pages of the file,
// which the next load mends for a fire and its next repetition.
[[nodiscard]] std::expected<void, std::error_code> schedule_log_append_all(const std::filesystem::path& path,
                                                                           std::span<const LogEntry> entries);

// The first point `at` + k·interval (k ≥ 1) later than `now`, in one step;
// an interval of 0 counts as one second. None when it lies beyond the
// times an entry can hold: the repetition ends there.
std::optional<UtcTime> next_fire_time(UtcTime at, std::uint64_t interval_secs, UtcTime now);

// When the repetition after `entry` fires at `now` is due, or none when
// the entry does not repeat or its repetition ends with this fire (its
// runs used, its stop time passed, or no time left to hold).
std::optional<UtcTime> schedule_repeats_at(const ScheduleEntry& entry, UtcTime now);

struct ScheduleStore {
  std::filesystem::path path;
  std::mutex mutex;
  std::vector<ScheduleEntry> pending;  // in the order added
};

// A new entry with a fresh version-4 id, made at `now`; nothing written.
ScheduleEntry schedule_entry_new(UtcTime at, std::optional<std::string> note, ScheduleKind kind,
                                 std::optional<Recurrence> recurrence, bool by_operator, UtcTime now);

// Makes an entry with a fresh version-4 id, made at `now`, appends its
// "add" line and then puts it on the pending list, all under the store's
// lock, so the list never holds an entry the log lacks: when the append
// fails the list stays as it was and the error comes back.
[[nodiscard]] std::expected<ScheduleEntry, std::error_code> schedule_add(ScheduleStore& store, UtcTime at,
                                                                         std::optional<std::string> note,
                                                                         ScheduleKind kind,
                                                                         std::optional<Recurrence> recurrence,
                                                                         bool by_operator, UtcTime now);

// A copy of the pending entries, earliest due first; entries due at the
// same instant keep the order they were added in.
std::vector<ScheduleEntry> schedule_list(ScheduleStore& store);

// The time in the computer's local time zone with the zone as its offset
// from UTC: "2026-05-04 18:30 +02:00", or "18:30 +02:00" without the date.
std::string schedule_local_time(UtcTime at, bool with_date = true);

// What an entry does, as listings and answers show it: "reminder: {body}",
// "prompt: {body}" or "tool: {label}".
std::string schedule_kind_text(const ScheduleKind& kind);

// One line per entry, "- [{local due time}] {kind text}{ — note} (id={id})",
// joined by line feeds; "(no scheduled entries)" for none.
std::string schedule_listing_text(const std::vector<ScheduleEntry>& entries);

// Makes the companion's folder (and any missing folder above it) with its
// last level readable by its owner only, since whoever can write in it can
// schedule commands; a folder that exists already is left as it is.
[[nodiscard]] std::expected<void, std::error_code> companion_folder_create(const std::filesystem::path& folder);

// Reads the folder's schedule.jsonl (missing counts as empty); a line that
// does not read is skipped with a warning. A last write that kept a fire's
// "fired" line but cut its repetition's "add" (a kill inside the write) is
// taken back, cut from the file, so the entry is due again. None when the
// folder cannot be made or the file cannot be read, with a warning.
std::shared_ptr<ScheduleStore> schedule_load(const std::filesystem::path& folder);

}  // namespace tolvane::daemon
