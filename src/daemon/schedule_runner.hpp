// The schedule runner: once per pass of the companion's loop it takes the
// entries that have come due out of the store, writes their "fired" lines
// (with a repeating entry's next "add" in the same write, so a crash never
// loses a recurrence), and hands each to the loop: reminders and tool
// entries first, in the order they were added, then the prompts. Missed
// repetitions are not caught up: an entry many intervals late fires once
// and comes back at the first interval point after now.
#pragma once

#include "base/time_text.hpp"
#include "daemon/events.hpp"
#include "daemon/schedule.hpp"
#include "daemon/tool_call.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tolvane::daemon {

// The runner's clocks; tests set them by hand.
struct ScheduleClock {
  std::function<UtcTime()> wall = [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
};

// Where the due entries go, each called on the loop's thread during
// `schedule_run`, in this order for one pass: every reminder and tool
// entry as it comes, then `repaint`, then the prompts.
struct ScheduleSinks {
  // A System line for the chat ("⏰ scheduled @ 18:30 +02:00: …").
  std::function<void(std::string text)> system_line;
  // A tool entry's call, to run as one self-effect of a new chain (no
  // origin, depth 0, ambient), judged like any self-effect for what is in
  // view. `by_operator` is the entry's: false when the companion scheduled
  // it for itself, and then a call that changes something waits for a
  // click.
  std::function<void(const ToolCall& call, bool by_operator)> tool;
  // A prompt the user scheduled: a direct turn for this text as the user's
  // message, a reply required and no user gate asked, its chain's origin
  // the text; trigger label "scheduled", paid from the direct budget.
  std::function<void(std::string text)> operator_prompt;
  // A prompt the companion scheduled for itself: an ambient turn for this
  // trigger (kind `scheduled_note`, salience 50) without the ambient gate,
  // its chain with no origin, ambient and without outside words; trigger
  // label "scheduled", paid from the ambient budget.
  std::function<void(Trigger trigger)> scheduled_note;
  std::function<void()> repaint;  // once a pass, when anything fired
};

struct ScheduleRunResult {
  std::size_t fired = 0;
  // When the earliest entry still pending comes due: the loop need not
  // wake for the schedule before then.
  std::optional<UtcTime> next_due;
};

// One pass; does nothing without a store. A "fired" line that cannot be
// written is a warning and the entry fires all the same (after a restart
// it comes back once more); its repetition is then not re-added.
ScheduleRunResult schedule_run(ScheduleStore* store, const ScheduleSinks& sinks, const ScheduleClock& clock = {});

// The text a due prompt brings to the brain: the user's own scheduled
// prompt as theirs, the companion's as its fenced earlier note.
std::string scheduled_prompt_text(std::string_view body, const std::optional<std::string>& note, bool by_operator);

}  // namespace tolvane::daemon
