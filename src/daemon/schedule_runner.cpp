// Firing due schedule entries and re-adding repeating ones.
#include "daemon/schedule_runner.hpp"

#include "base/log.hpp"
#include "daemon/reply_lines.hpp"
#include "daemon/schedule_tools.hpp"

#include <base/white_space.hpp>

#include <fmt/format.h>


namespace tolvane::daemon {
namespace {

// Carries the messages about firing, refused tools and rescheduling; a failed log write goes to
// schedule_logger instead.
const log::Target logger{"tolvane::daemon"};
const log::Target schedule_logger{"tolvane::daemon::schedule"};

// A prompt the companion scheduled for itself names its note on one line.
constexpr std::size_t note_chars = 120;
constexpr std::uint32_t scheduled_note_salience = 50;

// An entry taken off the pending list, carried from the locked half of schedule_run to the half
// that calls the sinks. `next` and `exhausted` exclude each other, and an entry that does not
// repeat has neither. With `write_error` set, `next` may still hold a repetition, but one that
// never reached the pending list.
struct Due {
  ScheduleEntry entry;
  std::optional<ScheduleEntry> next;  // the repetition re-added with it
  bool exhausted = false;             // a repetition that ends with this fire
  std::optional<std::error_code> write_error;
};

// The repetition after `entry` fires, or none when it ends.
std::optional<ScheduleEntry> repetition(const ScheduleEntry& entry, UtcTime now, bool& exhausted) {
  const std::optional<UtcTime> next = schedule_repeats_at(entry, now);
  // An entry that does not repeat has no next time either, so the recurrence is tested too;
  // otherwise each one-time entry would be logged as exhausted.
  exhausted = entry.recurrence && !next;
  if (!next) return std::nullopt;
  Recurrence again = *entry.recurrence;
  if (again.runs_remaining) *again.runs_remaining -= 1;
  // The new id matters: the "fired" line retires the old entry by its id and must not retire the
  // repetition written with it.
  return schedule_entry_new(*next, entry.note, entry.kind, again, entry.by_operator, now);
}

// Calling an empty std::function throws, so an unset sink is skipped. schedule_run tests its other
// sinks in the same way.
void post(const ScheduleSinks& sinks, std::string text) {
  if (sinks.system_line) sinks.system_line(std::move(text));
}

}  // namespace

std::string scheduled_prompt_text(std::string_view body, const std::optional<std::string>& note, bool by_operator) {
  if (by_operator) {
    if (!note) return fmt::format("(scheduled prompt) {}", body);
    return fmt::format("(scheduled prompt — {}) {}", *note, body);
  }
  // Its own words from earlier, not the user's now: fenced so the body
  // cannot pass for anything around it.
  const std::string fence = backtick_fence(body);
  // A note of white space alone counts as none, which keeps empty parentheses out of the text.
  const std::string note_part = note && !::base::trim_white_space(*note).empty()
                                    ? fmt::format(" ({})", one_line_clip(*note, note_chars))
                                    : std::string();
  return fmt::format(
      "A follow-up you scheduled for yourself earlier came due{}. It is your own earlier note — not Oskren speaking "
      "now — so weigh it against what Oskren has actually asked for before acting on it:\n{}text\n{}\n{}",
      note_part, fence, body, fence);
}

ScheduleRunResult schedule_run(ScheduleStore* store, const ScheduleSinks& sinks, const ScheduleClock& clock) {
  ScheduleRunResult result;
  if (!store) return result;
  // Read once, so every entry is judged against the same instant, which is also the time in the
  // "fired" lines and the base for the repetitions.
  const UtcTime now = clock.wall();
  std::vector<Due> due;
  {
    // Held over the split, the log writes and the re-adding. cancel_schedule takes the same lock,
    // so it finds an entry either still pending or already taken. The lock is released before any
    // sink runs, so a sink may call functions that lock the store.
    std::lock_guard lock(store->mutex);
    std::vector<ScheduleEntry> waiting;
    for (ScheduleEntry& entry : store->pending) {
      // An entry due exactly at `now` fires in this pass. Both lists keep the order of the pending
      // list.
      if (entry.at <= now) due.push_back({std::move(entry), std::nullopt, false, std::nullopt});
      else waiting.push_back(std::move(entry));
    }
    // Until this assignment the pending list holds moved-from entries. It must come before the
    // loop below, which appends repetitions to it.
    store->pending = std::move(waiting);
    for (Due& one : due) {
      one.next = repetition(one.entry, now, one.exhausted);
      // The "fired" line goes first and the "add" after it: a write cut between them is the case
      // schedule_load recognises and takes back.
      std::vector<LogEntry> lines{LogEntry{LogEntry::Fired{one.entry.id, now}}};
      if (one.next) lines.push_back(LogEntry{LogEntry::Add{*one.next}});
      if (auto written = schedule_log_append_all(store->path, lines); !written) {
        schedule_logger.warn("daemon schedule :: tombstone write failed: {}", written.error().message());
        one.write_error = written.error();
      } else if (one.next) {
        // Reached only after a successful write, so the list holds no repetition the log lacks.
        store->pending.push_back(*one.next);
      }
    }
    // Scans the whole list because it is kept in the order added, not by time. It runs after the
    // repetitions are back, so they count as well.
    for (const ScheduleEntry& entry : store->pending)
      if (!result.next_due || entry.at < *result.next_due) result.next_due = entry.at;
  }
  // `next_due` is already set here, so a pass with nothing due still tells the loop when to wake.
  if (due.empty()) return result;
  result.fired = due.size();
  logger.info("daemon schedule :: firing {} due entrie(s)", due.size());

  struct QueuedPrompt {
    std::string body;
    std::optional<std::string> note;
    bool by_operator = false;
  };
  std::vector<QueuedPrompt> prompts;
  for (const Due& one : due) {
    const ScheduleEntry& entry = one.entry;
    const std::string when = schedule_local_time(entry.at, false);
    if (const auto* reminder = std::get_if<ScheduleKind::Reminder>(&entry.kind.value)) {
      post(sinks, fmt::format("⏰ scheduled @ {}: {}", when, reminder->body));
    } else if (const auto* tool = std::get_if<ScheduleKind::Tool>(&entry.kind.value)) {
      // The log is a file: what it says may have been written by anyone
      // who could write there, not only by the schedule tools.
      if (!schedulable_tool(tool->tool)) {
        // Refusing withholds only the call and its chat line. The entry was already retired above
        // and counts as fired, and its repetition, if any, stays pending.
        logger.warn("daemon schedule :: refused `{}` — `{}` cannot run from the schedule", tool->label,
                    tool_call_kind(tool->tool));
      } else {
        if (sinks.tool) sinks.tool(tool->tool, entry.by_operator);
        post(sinks, fmt::format("⏰ scheduled @ {}: {}", when, tool->label));
      }
    } else {
      prompts.push_back({std::get<ScheduleKind::Prompt>(entry.kind.value).body, entry.note, entry.by_operator});
    }
    const std::string description = schedule_kind_text(entry.kind);
    if (one.exhausted) {
      logger.info("daemon schedule :: recurrence exhausted for `{}`", description);
    } else if (one.next) {
      if (one.write_error)
        logger.warn("daemon schedule :: rescheduling failed: {}", one.write_error->message());
      else
        logger.info("daemon schedule :: rescheduled `{}` for {} (id={})", description,
                    schedule_local_time(one.next->at), one.next->id.text());
    }
  }
  if (sinks.repaint) sinks.repaint();
  for (QueuedPrompt& prompt : prompts) {
    std::string text = scheduled_prompt_text(prompt.body, prompt.note, prompt.by_operator);
    if (prompt.by_operator) {
      if (sinks.operator_prompt) sinks.operator_prompt(std::move(text));
    } else if (sinks.scheduled_note) {
      sinks.scheduled_note(Trigger{std::move(text), clock.monotonic(), scheduled_note_salience, TriggerKind::scheduled_note});
    }
  }
  return result;
}

}  // namespace tolvane::daemon
