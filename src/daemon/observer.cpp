// The trigger observer: thresholds over terminal reports, the heartbeat
// timer, the silence check and the hand-over to the main loop.
#include "daemon/observer.hpp"

#include "base/log.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <pthread.h>

#include <algorithm>
#include <random>
#include <system_error>
#include <utility>

namespace tolvane::daemon {

namespace {

using Instant = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

const log::Target logger{"tolvane::daemon::observer"};

constexpr std::size_t large_input_bytes = 800;        // more than a typed command: a paste
constexpr std::uint64_t large_output_bytes = 16'384;  // a chunk this big is a dump, not a prompt
// An error exactly 30 seconds old still counts; only older ones are removed.
constexpr auto error_window = 30s;
constexpr std::size_t error_burst_count = 3;
constexpr auto silence_after = 90s;  // quiet this long after a failure: the user may be stuck
constexpr auto tick_every = 20s;     // the silence check runs on this grid from the start
constexpr auto hint_cooldown = 120s;
// Applied in dispatch alone, and a salience equal to it passes. File changes, heartbeats and the
// silence check call send_trigger directly and are not measured against it.
constexpr std::uint32_t salience_floor = 50;
constexpr std::size_t mention_note_chars = 160;

// A marker with a capital letter must match as written; one without
// matches in any case.
constexpr std::array<std::string_view, 14> error_markers = {
    "error", "Error", "ERROR", "failed", "panic", "Panic", "Traceback", "traceback", "exception", "Exception",
    "fatal", "FATAL", "denied", "refused"};
// Keep these in lower case, since names_agent lowers the command line first. They match anywhere
// in it, so "ssh-agent" counts as well.
constexpr std::array<std::string_view, 5> agent_cli_words = {"claude", "aider", "cursor", "agent", "codex"};

// Changes ASCII letters only. Other bytes stay as they are, so UTF-8 sequences remain whole and
// the length does not change.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

constexpr bool has_capital(std::string_view word) {
  return std::any_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Markers with a capital are looked up in the original preview, the rest in the lowered copy:
// "Permission Denied" matches through "denied".
bool error_shaped(std::string_view preview) {
  const std::string lowered = ascii_lower(preview);
  return std::any_of(error_markers.begin(), error_markers.end(), [&](std::string_view marker) {
    return (has_capital(marker) ? preview : std::string_view(lowered)).find(marker) != std::string_view::npos;
  });
}

bool ascii_alphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "@daemon" standing as a word of its own: followed by the end or by
// anything but a letter or digit ("@daemonic" is someone else).
bool mentions_companion(std::string_view lowered) {
  constexpr std::string_view mention = "@daemon";
  // A rejected match does not end the search. In "@daemonic @daemon" the match at 0 is followed by
  // "i", so the search goes on from 7 and accepts the one at 10, which ends the text.
  for (std::size_t at = lowered.find(mention); at != std::string_view::npos;
       at = lowered.find(mention, at + mention.size())) {
    const std::size_t after = at + mention.size();
    if (after == lowered.size() || !ascii_alphanumeric(lowered[after])) return true;
  }
  return false;
}

// Returns a view into the argument, which must outlive it. Text without a line feed is taken
// whole, less a final carriage return.
std::string_view first_line_of(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Worked out once per command line, not per output chunk.
bool names_agent(std::string_view command_line) {
  const std::string lowered = ascii_lower(command_line);
  return std::any_of(agent_cli_words.begin(), agent_cli_words.end(),
                     [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

// The enumerator's value is the index into waiting_per_kind_, so a new trigger kind needs a slot
// there.
std::size_t kind_index(TriggerKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

// Fills in a clock and a random source where the setup has none, so the other methods can call
// both without a check.
TriggerObserver::TriggerObserver(ObserverSetup setup, Instant start) : setup_(std::move(setup)), start_(start) {
  if (!setup_.clock) setup_.clock = [] { return std::chrono::steady_clock::now(); };
  if (!setup_.uniform) {
    // Held by shared pointer so that copies of the function draw from one sequence; copies of the
    // engine itself would repeat the same numbers.
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    setup_.uniform = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
  }
  // Without an interval heartbeat_at_ stays empty, which also keeps wake from firing a heartbeat.
  if (setup_.heartbeat_interval)
    heartbeat_at_ = start_ + next_heartbeat_delay(*setup_.heartbeat_interval, setup_.uniform());
}

// Sorts one command to its path and returns false only for Shutdown, which ends the thread's loop.
// What the user is waiting on goes through pass_on, which reports a failure; ambient triggers go
// through send_trigger, which may drop them quietly.
bool TriggerObserver::handle(CompanionCommand command, Instant now) {
  if (auto* report = std::get_if<Activity>(&command)) {
    activity(std::move(report->report), now);
  } else if (auto* text = std::get_if<UserText>(&command)) {
    pass_on(UserMessage{std::move(text->text)}, "your message");
  } else if (auto* follow_up = std::get_if<FollowUp>(&command)) {
    // Built before the follow-up is moved away, because it reads the summary.
    std::string what = "the outcome of " + first_line_clip(follow_up->summary, 80);
    pass_on(std::move(*follow_up), what);
  } else if (std::holds_alternative<HeartbeatPoke>(command)) {
    // A poke leaves the scheduled heartbeat time as it is.
    if (setup_.heartbeat_interval) heartbeat(now);
  } else if (std::holds_alternative<ReflectNow>(command)) {
    pass_on(ReflectNow{}, "your request to reflect");
  } else if (auto* changes = std::get_if<FileChanges>(&command)) {
    if (setup_.ambient) {
      std::string note = changes->paths.size() == 1
                             ? fmt::format("file changed: {}", changes->description)
                             : fmt::format("{} files changed: {}", changes->paths.size(), changes->description);
      // The note quotes the changed files themselves.
      send_trigger(Trigger{.note = std::move(note),
                           .at = now,
                           .salience = 60,
                           .kind = TriggerKind::file_change,
                           .outside_words = true});
    }
  } else if (std::holds_alternative<Shutdown>(command)) {
    return false;
  }
  return true;
}

// Updates the remembered input, failure and command line, and gathers candidates that are
// dispatched together at the end. One report can yield several: a long paste with a mention gives
// both large_input and user_addressed.
void TriggerObserver::activity(ActivityReport report, Instant now) {
  std::vector<Trigger> candidates;
  if (auto* moved = std::get_if<DirChangeReport>(&report)) {
    last_command_line_ = "cd " + moved->folder;
    command_line_names_agent_ = names_agent(*last_command_line_);
  } else if (auto* input = std::get_if<InputReport>(&report)) {
    // Set for blank input too. It calls off a pending silence check, which needs a failure later
    // than the last input.
    last_input_ = now;
    // Above 800 bytes the salience is 55 plus one for each whole 1024 bytes, up to 90: 3000 bytes
    // give 57.
    const std::string& text = input->text;
    if (text.size() > large_input_bytes)
      candidates.push_back(Trigger{.note = fmt::format("paste/typed {} bytes", text.size()),
                                   .at = now,
                                   .salience = 55 + static_cast<std::uint32_t>(std::min<std::size_t>(text.size() / 1024, 35)),
                                   .kind = TriggerKind::large_input});
    const std::string_view trimmed = base::trim_white_space(text);
    // The whole text is searched, but the note quotes only its first line after trimming, so a
    // mention further down does not appear in the note.
    if (mentions_companion(ascii_lower(text))) {
      const std::string_view line = first_line_of(trimmed);
      candidates.push_back(Trigger{
          .note = fmt::format("@daemon mention in command: {}", base::utf8_prefix(line, mention_note_chars)),
          .at = now,
          .salience = 95,
          .kind = TriggerKind::user_addressed,
          // A pasted mention may be someone else's words addressed to the
          // companion: its turn must not act on them unasked.
          .outside_words = input->pasted});
    }
    // Blank input, such as a bare Enter, keeps the previous command line.
    if (!trimmed.empty()) {
      last_command_line_ = std::string(first_line_of(trimmed));
      command_line_names_agent_ = names_agent(*last_command_line_);
    }
  } else if (auto* output = std::get_if<OutputReport>(&report)) {
    // The salience starts at 50, just enough for the floor, and gains one for each whole 32,768
    // bytes, up to 90: 100,000 bytes give 53.
    if (output->bytes >= large_output_bytes)
      candidates.push_back(Trigger{.note = fmt::format("output chunk {} bytes", output->bytes),
                                   .at = now,
                                   .salience = 50 + static_cast<std::uint32_t>(std::min<std::uint64_t>(output->bytes / 32768, 40)),
                                   .kind = TriggerKind::large_output});
    if (error_shaped(output->preview)) {
      error_times_.push_back(now);
      // Each error-shaped chunk arms the silence check anew, whether or not it completes a burst.
      last_failure_ = now;
      while (!error_times_.empty() && now - error_times_.front() > error_window) error_times_.pop_front();
      if (error_times_.size() >= error_burst_count) {
        // The list grows by one at a time and is emptied at each burst, so the count is 3 here and
        // the salience 70 + 12 = 82.
        const auto count = static_cast<std::uint32_t>(error_times_.size());
        candidates.push_back(Trigger{.note = fmt::format("{} error-shaped previews in 30s", count),
                                     .at = now,
                                     .salience = 70 + std::min<std::uint32_t>(4 * count, 20),
                                     .kind = TriggerKind::error_burst});
        // The next burst needs three new errors; otherwise every further one within the window
        // would raise another trigger.
        error_times_.clear();
      }
    }
    // Worked out as the companion's design has it, below the floor, so it
    // never reaches the loop: whether such hints should is still open.
    if (last_command_line_ && command_line_names_agent_ && (!last_hint_ || now - *last_hint_ > hint_cooldown)) {
      last_hint_ = now;
      candidates.push_back(Trigger{.note = "agent-cmd hint: " + *last_command_line_,
                                   .at = now,
                                   .salience = 45,
                                   .kind = TriggerKind::claude_drift});
    }
  }
  dispatch(std::move(candidates));
}

// Filters what activity gathered. With ambient off only a mention of the companion gets through.
void TriggerObserver::dispatch(std::vector<Trigger> candidates) {
  for (Trigger& candidate : candidates) {
    if (candidate.salience < salience_floor) continue;
    if (!setup_.ambient && candidate.kind != TriggerKind::user_addressed) continue;
    send_trigger(std::move(candidate));
  }
}

void TriggerObserver::send_trigger(Trigger trigger) {
  // The user addressing the companion is the user's own message: it is
  // never coalesced, and never lost without a word.
  if (trigger.kind == TriggerKind::user_addressed) {
    pass_on(std::move(trigger), "your @daemon mention");
    return;
  }
  // Must come before the count is read: a trigger the loop has already taken would otherwise still
  // block new ones of its kind.
  note_taken();
  // Copied out because the trigger is moved into the event before the kind is last needed.
  const TriggerKind kind = trigger.kind;
  // The newer trigger is discarded, not merged: the waiting one keeps its own note, time and
  // salience.
  if (waiting_per_kind_[kind_index(kind)] > 0) {
    logger.debug("daemon observer :: {} coalesced into the one still waiting", trigger_kind_name(kind));
    return;
  }
  DaemonEvent event{std::move(trigger)};
  if (setup_.events->try_send(std::move(event)) != base::SendStatus::Sent) {
    logger.debug("daemon observer :: {} dropped: the main loop is not taking events", trigger_kind_name(kind));
    return;
  }
  // Recorded only after a successful send. in_channel_ must mirror the channel entry for entry,
  // and waiting_per_kind_ must count the kinds in it.
  in_channel_.push_back(kind);
  ++waiting_per_kind_[kind_index(kind)];
}

void TriggerObserver::pass_on(DaemonEvent event, std::string_view what) {
  note_taken();
  const base::SendStatus status = setup_.events->try_send(std::move(event));
  if (status == base::SendStatus::Sent) {
    // An empty entry holds the event's place in the mirror without counting towards a kind, so
    // these events never hold back a later one.
    in_channel_.push_back(std::nullopt);
    return;
  }
  // Any failure other than a closed channel is reported as a full queue.
  const bool gone = status == base::SendStatus::Closed;
  logger.warn("daemon observer :: {} could not reach the main loop ({})", what, gone ? "it has stopped" : "its queue is full");
  if (setup_.post_system_line)
    setup_.post_system_line(gone ? fmt::format("I've stopped listening, so {} did not reach me.", what)
                                 : fmt::format("I'm too busy to take in {} — please try again in a moment.", what));
}

void TriggerObserver::note_taken() {
  // Only this observer sends, so the channel's count shrinks only by what
  // the loop took, oldest first.
  const std::size_t waiting = setup_.events->size();
  // With large_output, an empty entry and error_burst recorded and one event left in the channel,
  // the first two are removed and only large_output's count drops. Events taken after the size was
  // read are noticed at the next call.
  while (in_channel_.size() > waiting) {
    if (const auto kind = in_channel_.front()) --waiting_per_kind_[kind_index(*kind)];
    in_channel_.pop_front();
  }
}

std::optional<Instant> TriggerObserver::silence_check_due() const {
  // Needs an input and a strictly later failure, so nothing is due before the first input.
  if (!setup_.ambient || !last_failure_ || !last_input_ || !(*last_failure_ > *last_input_)) return std::nullopt;
  // The first tick of the 20-second grid strictly more than 90 seconds
  // after both the input and the failure.
  const Instant quiet_from = std::max(*last_input_, *last_failure_) + silence_after;
  // Example: a failure 15 seconds after the start makes 105 seconds the quiet point, five whole
  // ticks, so the check is due at 120. A quiet point of exactly 100 also gives 120, as the tick
  // must lie strictly after it.
  const auto since_start = quiet_from - start_;
  const auto ticks = since_start.count() < 0 ? 0 : since_start / tick_every;
  return start_ + (ticks + 1) * tick_every;
}

void TriggerObserver::wake(Instant now) {
  if (heartbeat_at_ && now >= *heartbeat_at_) {
    heartbeat(now);
    // Counted from now rather than from the missed time, so a late wake does not set off a run of
    // overdue heartbeats.
    heartbeat_at_ = now + next_heartbeat_delay(*setup_.heartbeat_interval, setup_.uniform());
  }
  if (const auto due = silence_check_due(); due && now >= *due) {
    // Fires once per failure. Left set, the check would stay due and the thread's loop would call
    // wake again and again without waiting.
    last_failure_.reset();
    send_trigger(
        Trigger{.note = "stuck after a failure", .at = now, .salience = 60, .kind = TriggerKind::idle_after_failure});
  }
}

// The earlier of the two times, which may already be past; empty when neither is set, and the loop
// then waits for a command without a time limit.
std::optional<Instant> TriggerObserver::next_wake() const {
  std::optional<Instant> due = heartbeat_at_;
  if (const auto check = silence_check_due(); check && (!due || *check < *due)) due = check;
  return due;
}

// fire_heartbeat decides from the last input and the last brain call whether there is a trigger at
// all. Its result goes through send_trigger, so a heartbeat still waiting absorbs the next.
void TriggerObserver::heartbeat(Instant now) {
  const auto last_call = setup_.last_brain_call ? setup_.last_brain_call() : std::nullopt;
  if (auto trigger = fire_heartbeat(last_input_, last_call, now)) send_trigger(std::move(*trigger));
}

void trigger_observer(ObserverSetup setup) {
  // The name has 15 characters, the most Linux accepts for a thread; a longer one would be
  // refused.
  pthread_setname_np(pthread_self(), "daemon-observer");
  if (!setup.clock) setup.clock = [] { return std::chrono::steady_clock::now(); };
  // The clock and both channels are copied out here, because the setup is moved into the observer
  // just below while the loop still needs them.
  const ObserverClock clock = setup.clock;
  const auto commands = setup.commands;
  const auto events = setup.events;
  TriggerObserver observer(std::move(setup), clock());
  for (;;) {
    std::optional<CompanionCommand> command;
    base::ReceiveStatus status;
    if (const auto due = observer.next_wake()) {
      const Instant now = clock();
      // Overdue work runs before the next command is received, then the due time is worked out
      // afresh.
      if (*due <= now) {
        observer.wake(now);
        continue;
      }
      status = commands->receive(command, std::stop_token{}, *due - now);
    } else {
      status = commands->receive(command, std::stop_token{});
    }
    if (status == base::ReceiveStatus::Closed) break;
    // A wait that ran out comes back here, and the next round finds the time due and calls wake.
    if (status != base::ReceiveStatus::Received) continue;
    if (!observer.handle(std::move(*command), clock())) break;
  }
  // The loop's only producer is leaving: the loop sees its channel close.
  events->close();
}

// std::thread throws when the system cannot start a thread; that becomes an error text. On success
// the caller owns the thread and must join or detach it before it is destroyed.
std::expected<std::thread, std::string> start_trigger_observer(ObserverSetup setup) {
  try {
    return std::thread(trigger_observer, std::move(setup));
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// Returns the first line that is not blank, with its leading spaces kept. The limit counts
// characters, not bytes, and the ellipsis comes on top: a blank line followed by "abcdef" with a
// limit of 3 gives "abc…".
std::string first_line_clip(std::string_view text, std::size_t n) {
  std::string_view rest = text;
  for (;;) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!base::trim_white_space(line).empty()) {
      if (base::utf8_length(line) <= n) return std::string(line);
      return std::string(base::utf8_prefix(line, n)) + "…";
    }
    // The last line was blank too, so the result is empty.
    if (end == std::string_view::npos) return {};
    rest.remove_prefix(end + 1);
  }
}

}  // namespace tolvane::daemon
