// The schedule tools over the store and its log.
#include "daemon/schedule_tools.hpp"

#include "daemon/actions.hpp"

#include <base/white_space.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace tolvane::daemon {
namespace {

// Shorter intervals are raised to this, not refused: a call for 2 seconds repeats every 5, and the
// answer names the 5.
constexpr std::uint64_t shortest_interval_secs = 5;
// Applies only to a delay the call gives itself. A delay of 0 becomes 1, which puts the first fire
// after `now`.
constexpr std::uint64_t shortest_first_delay_secs = 1;
constexpr std::string_view no_store = "schedule store unavailable";

// Differs from `done` only in the second value, false for a call that failed. Every answer of the
// tools below is built by one of the two.
ToolOutcome failed(std::string text) { return {std::move(text), false, false}; }
ToolOutcome done(std::string text) { return {std::move(text), true, false}; }

// Changes only the letters A to Z, whatever the locale; other bytes, those of UTF-8 characters
// included, stay as they are.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string time_error(std::string_view text) {
  // The years come from how a time is held: a signed 64-bit count of nanoseconds from 1970 reaches
  // about 292 years either way.
  return fmt::format("`{}` is not an RFC 3339 date-time with an offset between the years 1677 and 2262", text);
}

// `seconds` after `from`, or none when that lies beyond the times an entry
// can hold.
std::optional<UtcTime> later_by(UtcTime from, std::uint64_t seconds) {
  constexpr std::int64_t max_ns = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t ns_per_second = 1'000'000'000;
  // Tested before the multiplication below, whose result must fit a signed 64-bit count. The limit
  // works out at 9223372036 seconds.
  if (seconds > static_cast<std::uint64_t>(max_ns) / ns_per_second) return std::nullopt;
  const auto span = static_cast<std::int64_t>(seconds * ns_per_second);
  const std::int64_t base = from.time_since_epoch().count();
  // Written as a subtraction so that the test itself cannot overflow: `span` is never negative,
  // while base + span could pass the largest value.
  if (base > max_ns - span) return std::nullopt;
  return UtcTime(std::chrono::nanoseconds(base + span));
}

// The entry's kind from the call's mode, body and tool; the refusal's text
// names the tool (`schedule_at` or `schedule_every`).
std::expected<ScheduleKind, std::string> read_kind(std::string_view tool_name, std::string_view mode_given,
                                                   const std::optional<std::string>& body,
                                                   const std::optional<NestedToolCall>& tool) {
  const std::string mode = lower_ascii(mode_given);
  if (mode == "tool") {
    if (!tool) return std::unexpected(fmt::format("{} tool: tool required", tool_name));
    // Asked here so that the caller hears of the refusal at once. schedule_run asks again when the
    // entry fires, where a refusal can only be logged.
    if (!schedulable_tool(**tool))
      return std::unexpected(fmt::format("{} tool: `{}` cannot run from the schedule (only tools the companion may run "
                                         "on its own, and never a schedule tool)",
                                         tool_name, tool_call_kind(**tool)));
    return ScheduleKind{ScheduleKind::Tool{**tool, tool_call_summary(**tool)}};
  }
  if (mode == "prompt" || mode == "reminder") {
    // Trimming serves the test alone; the body is stored as given, with any white space around it.
    if (!body || ::base::trim_white_space(*body).empty())
      return std::unexpected(fmt::format("{} {}: body required", tool_name, mode));
    if (mode == "prompt") return ScheduleKind{ScheduleKind::Prompt{*body}};
    return ScheduleKind{ScheduleKind::Reminder{*body}};
  }
  // `mode` is already in lower case here, so a call with "Daily" is told about `daily`.
  return std::unexpected(fmt::format("{}: unknown mode `{}` (use reminder|prompt|tool)", tool_name, mode));
}

}  // namespace

// A list of what is allowed, matched by exact type: a tool added to ToolCallVariant is refused
// until it is named here. No schedule tool is on it. Both read_kind and schedule_run ask, so a
// change here also affects entries already in the log when they next come due.
bool schedulable_tool(const ToolCall& call) {
  return std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        return std::is_same_v<T, ReadFile> || std::is_same_v<T, WriteFile> || std::is_same_v<T, AppendDaemonMd> ||
               std::is_same_v<T, SaveMemory> || std::is_same_v<T, SearchMemory> || std::is_same_v<T, AdjustTraits> ||
               std::is_same_v<T, UpdateUserModel> || std::is_same_v<T, Terminal> || std::is_same_v<T, SetActivity> ||
               std::is_same_v<T, Now> || std::is_same_v<T, TestDestructive> || std::is_same_v<T, OpenTab> ||
               std::is_same_v<T, Plugin>;
      },
      static_cast<const ToolCallVariant&>(call));
}

// Everything that can be refused is checked before schedule_add, so a refused call leaves neither
// a line in the log nor a pending entry. A time already past is accepted and comes due at the next
// pass of schedule_run.
ToolOutcome schedule_at(const ScheduleAt& call, ScheduleStore* store, bool by_operator, UtcTime now) {
  if (!store) return failed(std::string(no_store));
  const std::optional<UtcTime> at = parse_rfc3339(call.at);
  if (!at)
    return failed(fmt::format("schedule_at: bad `at` (need RFC-3339 like 2026-05-04T18:30:00-07:00): {}",
                              time_error(call.at)));
  auto kind = read_kind("schedule_at", call.mode, call.body, call.tool);
  if (!kind) return failed(std::move(kind.error()));
  auto entry = schedule_add(*store, *at, call.note, std::move(*kind), std::nullopt, by_operator, now);
  if (!entry) return failed(fmt::format("schedule_at write failed: {}", entry.error().message()));
  // Built from the entry schedule_add returns, because the id is made in there; it is the id
  // cancel_schedule expects.
  return done(fmt::format("scheduled {} for {} (id={})", schedule_kind_text(entry->kind), schedule_local_time(entry->at),
                          entry->id.text()));
}

ToolOutcome schedule_every(const ScheduleEvery& call, ScheduleStore* store, bool by_operator, UtcTime now) {
  if (!store) return failed(std::string(no_store));
  // Raised once at the top, so the default first delay, the stored recurrence and the answer all
  // use the same interval.
  const std::uint64_t interval = std::max(call.interval_secs, shortest_interval_secs);
  std::optional<UtcTime> until;
  if (call.until) {
    until = parse_rfc3339(*call.until);
    if (!until) return failed(fmt::format("schedule_every: bad `until`: {}", time_error(*call.until)));
  }
  auto kind = read_kind("schedule_every", call.mode, call.body, call.tool);
  if (!kind) return failed(std::move(kind.error()));
  // Without `first_after_secs` the first fire is one interval away: at 18:00:00 with an interval
  // of 60 it is 18:01:00, while a given delay of 0 makes it 18:00:01. Later fires are counted in
  // whole intervals from this time, so it also sets where in the minute or hour they fall.
  const std::optional<UtcTime> first =
      later_by(now, call.first_after_secs ? std::max(*call.first_after_secs, shortest_first_delay_secs) : interval);
  if (!first) return failed("schedule_every: the first fire lies beyond the times a schedule can keep (after 2262)");
  Recurrence recurrence;
  recurrence.interval_secs = interval;
  recurrence.until = until;
  if (call.max_runs) recurrence.runs_remaining = *call.max_runs == 0 ? 0 : *call.max_runs - 1;
  auto entry = schedule_add(*store, *first, call.note, std::move(*kind), recurrence, by_operator, now);
  if (!entry) return failed(fmt::format("schedule_every write failed: {}", entry.error().message()));
  return done(fmt::format("scheduled {} every {}s (first fire {}, id={}, max_runs={}, until={})",
                          schedule_kind_text(entry->kind), interval, schedule_local_time(entry->at), entry->id.text(),
                          call.max_runs ? fmt::format("Some({})", *call.max_runs) : std::string("None"),
                          until ? fmt::format("Some({})", rfc3339_utc(*until)) : std::string("None")));
}

ToolOutcome cancel_schedule(const CancelSchedule& call, ScheduleStore* store, UtcTime now) {
  if (!store) return failed(std::string(no_store));
  auto id = Uuid::parse(call.id);
  if (!id) return failed(fmt::format("cancel_schedule: bad id: {}", id.error()));
  // Held from the look-up to the removal, so schedule_run cannot take the entry in between and
  // fire something reported as canceled.
  std::lock_guard lock(store->mutex);
  const auto matches = [&](const ScheduleEntry& entry) { return entry.id == *id; };
  // An id that is not pending is answered as a success and writes no line. This covers entries
  // already fired or canceled, and an older id of a repeating action, which gets a new one at each
  // firing.
  if (std::none_of(store->pending.begin(), store->pending.end(), matches))
    return done(fmt::format("no live entry with id {}", id->text()));
  // The log comes before the list. When the append fails the entry stays pending and still fires,
  // as the failure tells the caller; removed first, it would be gone now but back after a restart.
  if (auto appended = schedule_log_append(store->path, LogEntry{LogEntry::Cancel{*id, now}}); !appended)
    return failed(fmt::format("cancel_schedule write failed: {}", appended.error().message()));
  std::erase_if(store->pending, matches);
  return done(fmt::format("canceled {}", id->text()));
}

ToolOutcome list_schedule(ScheduleStore* store) {
  if (!store) return failed(std::string(no_store));
  // A copy taken by schedule_list, so the text is put together without holding the store's lock.
  const std::vector<ScheduleEntry> entries = schedule_list(*store);
  // Answered here, so schedule_listing_text's own wording for an empty list does not appear under
  // a heading that counts 0.
  if (entries.empty()) return done("schedule: (empty)");
  return done(fmt::format("schedule ({} live):\n{}", entries.size(), schedule_listing_text(entries)));
}

}  // namespace tolvane::daemon
