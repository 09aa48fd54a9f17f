// The trigger observer: its thresholds on a clock the test moves, the
// heartbeat's draws, coalescing that keeps the user's messages from being
// crowded out, and the real thread's start and end.
#include "daemon/observer.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <limits>
#include <map>

namespace tolvane::daemon {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

// The tests' zero point. It lies 1000 h past the clock's epoch, so it cannot be mistaken for a
// default-made Instant, and times before it can still be expressed.
const Instant t0 = Instant{} + 1000h;

// An observer over real channels; the test plays the clock and the loop.
struct Bench {
  // No thread runs here: handle() and wake() are called directly with the time to use, so the
  // clock stays empty. The draw is always 0, which gives the shortest heartbeat delay. The
  // callbacks capture this, so a Bench must stay where it was made.
  explicit Bench(bool ambient = true, std::optional<std::chrono::milliseconds> heartbeat = std::nullopt,
                 std::size_t loop_capacity = daemon_channel_capacity)
      : events(std::make_shared<base::Channel<DaemonEvent>>(loop_capacity)),
        observer(
            ObserverSetup{.commands = std::make_shared<base::Channel<CompanionCommand>>(daemon_channel_capacity),
                          .events = events,
                          .heartbeat_interval = heartbeat,
                          .last_brain_call = [this] { return last_call; },
                          .ambient = ambient,
                          .post_system_line = [this](std::string line) { system_lines.push_back(std::move(line)); },
                          .clock = {},
                          .uniform = [] { return 0.0; }},
            t0) {}

  // Handles the command before returning, as if it arrived at t0 plus the offset; whatever it
  // caused is in events by then.
  void at(std::chrono::milliseconds offset, CompanionCommand command) { observer.handle(std::move(command), t0 + offset); }

  // Plays the loop taking all that waits. This also ends coalescing, since a kind is held back
  // only while an earlier trigger of it is still in the channel.
  std::vector<DaemonEvent> drain() {
    std::vector<DaemonEvent> out;
    while (auto event = events->try_receive()) out.push_back(std::move(*event));
    return out;
  }
  // Drains the whole channel and drops what is not a trigger, so a test that also wants user
  // messages has to call drain() instead.
  std::vector<Trigger> triggers() {
    std::vector<Trigger> out;
    for (DaemonEvent& event : drain())
      if (auto* trigger = std::get_if<Trigger>(&event)) out.push_back(std::move(*trigger));
    return out;
  }

  // Members are built in the order they are declared: the observer comes last because its setup
  // takes events and its callbacks use last_call and system_lines.
  std::optional<Instant> last_call;
  std::vector<std::string> system_lines;
  std::shared_ptr<base::Channel<DaemonEvent>> events;
  TriggerObserver observer;
};

CompanionCommand typed(std::string text, bool pasted = false) {
  return Activity{InputReport{.text = std::move(text), .pasted = pasted}};
}
// The byte count is only a number in the report and need not match the preview, so size and error
// wording can be tested apart.
CompanionCommand output(std::uint64_t bytes, std::string preview = "ok") {
  return Activity{OutputReport{.bytes = bytes, .preview = std::move(preview)}};
}

class Observer : public ::testing::Test {
 protected:
  void SetUp() override { log::install_for_tests({.filter = "off", .to_stderr = false}); }
};

struct Step {
  std::chrono::milliseconds at;
  CompanionCommand command;
};
struct Expected {
  TriggerKind kind;
  std::uint32_t salience;
  std::string note;
};

// Each row runs its steps on a fresh observer, the loop taking every event
// at once, and names the triggers that come out in order.
TEST_F(Observer, ThresholdsOnTheClock) {
  // An empty out means that the steps must stay quiet. Most rows come in pairs on either side of a
  // threshold, such as 800 and 801 bytes typed.
  struct Row {
    std::string name;
    std::vector<Step> steps;
    std::vector<Expected> out;
  };
  const std::string error = "error: build failed";
  // Sizes: 801 bytes typed give salience 55 and 35,840 give 90; 16,384 of output give 50 and
  // 1,310,720 give 90. Bursts: errors at 0, 10 and 30 s still count as three within 30 s and fire,
  // after which the count starts over, so the one at 31 s stands alone; at 31 s apart each error
  // finds the one before it too old. Mentions: the note keeps 160 characters, here the 8 of
  // "@daemon " and 152 of the x's.
  const std::vector<Row> rows = {
      {"800 bytes typed are no paste", {{0ms, typed(std::string(800, 'a'))}}, {}},
      {"801 bytes are", {{0ms, typed(std::string(801, 'a'))}}, {{TriggerKind::large_input, 55, "paste/typed 801 bytes"}}},
      {"35,840 bytes reach the top", {{0ms, typed(std::string(35840, 'a'))}},
       {{TriggerKind::large_input, 90, "paste/typed 35840 bytes"}}},
      {"16,383 output bytes are nothing by size", {{0ms, output(16383)}}, {}},
      {"16,384 are", {{0ms, output(16384)}}, {{TriggerKind::large_output, 50, "output chunk 16384 bytes"}}},
      {"1,310,720 reach the top", {{0ms, output(1310720)}}, {{TriggerKind::large_output, 90, "output chunk 1310720 bytes"}}},
      {"three errors in 30 s are a burst; the fourth starts over",
       {{0ms, output(10, error)}, {10s, output(10, "Permission denied")}, {30s, output(10, "FATAL: x")},
        {31s, output(10, error)}},
       {{TriggerKind::error_burst, 82, "3 error-shaped previews in 30s"}}},
      {"errors 31 s apart never burst",
       {{0s, output(10, error)}, {31s, output(10, error)}, {62s, output(10, error)}, {93s, output(10, error)}},
       {}},
      {"lower-case markers match in any case, others not at all",
       {{0s, output(10, "eRRoR")}, {1s, output(10, "connection Refused")}, {2s, output(10, "TraceBack (most recent)")}},
       {{TriggerKind::error_burst, 82, "3 error-shaped previews in 30s"}}},
      {"previews without a marker are quiet",
       {{0s, output(10, "all good")}, {1s, output(10, "warn")}, {2s, output(10, "errno")}},
       {}},
      {"a capitalised mention before a blank", {{0ms, typed("  @DAEMON why is this slow\r\nsecond line")}},
       {{TriggerKind::user_addressed, 95, "@daemon mention in command: @DAEMON why is this slow"}}},
      {"a mention followed by a letter or digit is another name",
       {{0ms, typed("@daemonic")}, {1ms, typed("ssh @daemon2")}}, {}},
      {"a comma or the end ends the mention; the search goes on past a miss",
       {{0ms, typed("@daemon, look")}, {1ms, typed("@daemons and @daemon")}},
       {{TriggerKind::user_addressed, 95, "@daemon mention in command: @daemon, look"},
        {TriggerKind::user_addressed, 95, "@daemon mention in command: @daemons and @daemon"}}},
      {"the mention note keeps 160 characters", {{0ms, typed("@daemon " + std::string(300, 'x'))}},
       {{TriggerKind::user_addressed, 95, "@daemon mention in command: @daemon " + std::string(152, 'x')}}},
      {"an agent command's hint stays below the floor",
       {{0ms, typed("claude --resume")}, {1ms, output(100, "thinking…")}, {2ms, Activity{DirChangeReport{"/src/agent"}}},
        {200s, output(100, "ok")}},
       {}},
      {"one changed file", {{0ms, FileChanges{{"a.txt"}, "a.txt\n```diff\n+x\n```"}}},
       {{TriggerKind::file_change, 60, "file changed: a.txt\n```diff\n+x\n```"}}},
      {"several", {{0ms, FileChanges{{"a", "b", "c"}, "build outputs regenerated (a, b, c)"}}},
       {{TriggerKind::file_change, 60, "3 files changed: build outputs regenerated (a, b, c)"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new observer for each row, since error counts, the last input and waiting triggers would
    // otherwise leak into the next one.
    Bench bench;
    std::vector<Trigger> seen;
    for (const Step& step : row.steps) {
      bench.at(step.at, step.command);
      // Taken after each step and not at the end; a trigger left waiting would swallow a later one
      // of its kind.
      for (Trigger& trigger : bench.triggers()) {
        // The trigger carries the time handed to handle(), not a reading of the real clock.
        EXPECT_EQ(trigger.at, t0 + step.at);
        seen.push_back(std::move(trigger));
      }
    }
    // Stops the test on a wrong count, because the loop below indexes both lists together.
    ASSERT_EQ(seen.size(), row.out.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].kind, row.out[i].kind);
      EXPECT_EQ(seen[i].salience, row.out[i].salience);
      EXPECT_EQ(seen[i].note, row.out[i].note);
      // No row pastes anything, so file changes are the only triggers here whose note holds text
      // the user did not write.
      EXPECT_EQ(seen[i].outside_words, seen[i].kind == TriggerKind::file_change) << "a diff is outside words";
    }
  }
}

TEST_F(Observer, WithAmbientTriggersOffOnlyTheUsersMentionGetsThrough) {
  Bench bench(/*ambient=*/false);
  bench.at(0s, typed(std::string(2000, 'a')));
  // With ambient triggers on, this chunk would count as large output, and its preview with the
  // next two would make a burst of three errors within 2 s.
  bench.at(1s, output(100000, "error"));
  bench.at(2s, output(10, "error"));
  bench.at(3s, output(10, "error"));
  bench.at(4s, FileChanges{{"a"}, "a"});
  bench.at(5s, typed("@daemon help"));
  EXPECT_FALSE(bench.observer.next_wake()) << "no silence check without ambient triggers";
  // Even a wake that was never asked for must not produce the silence trigger, though the last
  // error is by then far more than 90 s old.
  bench.observer.wake(t0 + 10min);
  const auto seen = bench.triggers();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, TriggerKind::user_addressed);
}

TEST_F(Observer, SilenceAfterAFailureIsNoticedOnTheNextTickOnce) {
  Bench bench;
  // The input before the failure matters: without any input since the start, the failure is not
  // watched, as the fresh bench at the end shows.
  bench.at(5s, typed("make"));
  bench.at(10s, output(10, "make: *** [all] Error 2"));
  // 100 s is a tick, but exactly 90 s after the failure: the next one.
  ASSERT_EQ(bench.observer.next_wake(), t0 + 120s);
  bench.observer.wake(t0 + 100s);
  EXPECT_TRUE(bench.triggers().empty());
  // The silence is checked on ticks 20 s apart and must have lasted more than 90 s. The failure
  // came at 10 s, so at 100 s it is exactly 90 s old and does not count; at 120 s it is 110 s old
  // and does.
  bench.observer.wake(t0 + 120s);
  const auto seen = bench.triggers();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, TriggerKind::idle_after_failure);
  EXPECT_EQ(seen[0].note, "stuck after a failure");
  EXPECT_EQ(seen[0].salience, 60u);
  EXPECT_EQ(seen[0].at, t0 + 120s);
  EXPECT_FALSE(bench.observer.next_wake()) << "nothing more is due until a new failure";
  bench.observer.wake(t0 + 10min);
  EXPECT_TRUE(bench.triggers().empty());

  // A failure the user typed after is no silence; one with no input at all
  // since the start neither.
  bench.at(11min, output(10, "error"));
  // Typing one second after the failure cancels the check, so no wake is left to wait for.
  bench.at(11min + 1s, typed("ls"));
  EXPECT_FALSE(bench.observer.next_wake());
  Bench fresh;
  fresh.at(1s, output(10, "error"));
  EXPECT_FALSE(fresh.observer.next_wake());
}

// The delay is the base times -ln(1 - u), held between a quarter of the base and 2.5 times the
// base, and never under 60 s.
TEST_F(Observer, HeartbeatDelaysStayInTheirBounds) {
  struct Row {
    std::chrono::milliseconds base;
    double u;
    std::chrono::milliseconds want;
  };
  // The largest double below 1, the top end of what a draw from [0, 1) can give; there the
  // logarithm is large and the upper bound decides.
  const double almost_one = std::nextafter(1.0, 0.0);
  // For 20 min, u = 0 gives 0 and is raised to 300 s, u = 0.5 gives 831,776 ms, and a draw near 1
  // is cut to 3000 s. For 1 min the quarter would be 15 s, so the 60 s floor wins, while the top
  // is 150 s. For 10 s even the top, 25 s, lies under the floor. A draw of 1.0 or NaN is no valid
  // draw and gives the shortest delay.
  const std::vector<Row> rows = {
      {20min, 0.0, 300s},          {20min, almost_one, 3000s},
      {20min, 0.5, std::chrono::milliseconds(static_cast<long>(-std::log(0.5) * 1'200'000.0))},
      {1min, 0.0, 60s},            {1min, almost_one, 150s},
      {10s, 0.7, 60s},             {0ms, 0.3, 60s},
      {20min, 1.0, 300s},          {20min, std::numeric_limits<double>::quiet_NaN(), 300s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} ms, u = {}", row.base.count(), row.u));
    EXPECT_EQ(next_heartbeat_delay(row.base, row.u), row.want);
  }
}

TEST_F(Observer, AHeartbeatNeedsAUserNearbyAndAQuietCompanion) {
  struct Row {
    std::string name;
    std::optional<Instant> input, call;
    bool fires;
  };
  const Instant now = t0 + 1h;
  // Input 60 s ago counts as nearby and 600 s ago does not. A call 30 s ago is too recent and one
  // 61 s ago is not. A call time later than now must not pass as long ago, so it counts as recent.
  const std::vector<Row> rows = {
      {"no input yet", std::nullopt, std::nullopt, false},
      {"the user left 10 minutes ago", now - 600s, std::nullopt, false},
      {"typed a minute ago, never called", now - 60s, std::nullopt, true},
      {"a call 30 s ago", now - 60s, now - 30s, false},
      {"a call 61 s ago", now - 60s, now - 61s, true},
      {"a call recorded in the future", now - 60s, now + 5s, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto trigger = fire_heartbeat(row.input, row.call, now);
    // An assertion, so that a wrong answer stops here before the trigger's fields are looked at.
    ASSERT_EQ(trigger.has_value(), row.fires);
    if (trigger) {
      EXPECT_EQ(trigger->kind, TriggerKind::heartbeat);
      EXPECT_EQ(trigger->note, "heartbeat — checking in");
      EXPECT_EQ(trigger->salience, 50u);
      EXPECT_EQ(trigger->at, now);
    }
  }
}

TEST_F(Observer, TheHeartbeatTimerRearmsAfterEveryFiringAndAPokeLeavesIt) {
  Bench bench(true, 1min);  // the draws are all 0: every wait is the 60 s floor
  ASSERT_EQ(bench.observer.next_wake(), t0 + 60s);
  bench.observer.wake(t0 + 60s);
  EXPECT_TRUE(bench.triggers().empty()) << "nobody typed yet";
  // The timer is set again even though this firing gave no trigger; otherwise one wake without a
  // user nearby would end the heartbeat for good.
  ASSERT_EQ(bench.observer.next_wake(), t0 + 120s);

  // Input at 100 s is 20 s old when the timer fires at 120 s, and no call was made, so this time
  // the heartbeat comes.
  bench.at(100s, typed("ls"));
  bench.observer.wake(t0 + 120s);
  auto seen = bench.triggers();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, TriggerKind::heartbeat);

  // At 180 s this call is only 30 s old, which keeps the heartbeat quiet.
  bench.last_call = t0 + 150s;  // the loop just made a call
  bench.observer.wake(t0 + 180s);
  EXPECT_TRUE(bench.triggers().empty());
  // The poke runs the same checks at once: the call is now 61 s old and the input 111 s, so it
  // fires. The next deadline stays at 240 s, which is 60 s after the firing at 180 s.
  bench.at(211s, HeartbeatPoke{});
  EXPECT_EQ(bench.triggers().size(), 1u);
  EXPECT_EQ(bench.observer.next_wake(), t0 + 240s) << "a poke keeps the timer's deadline";

  // Without an interval the heartbeat is off as a whole: a poke does nothing even just after
  // input, and no wake is asked for.
  Bench off(true, std::nullopt);
  off.at(0s, typed("ls"));
  off.at(1s, HeartbeatPoke{});
  EXPECT_TRUE(off.triggers().empty());
  EXPECT_FALSE(off.observer.next_wake());
}

TEST_F(Observer, ATriggerOfAKindStillWaitingIsCoalescedUntilTheLoopTakesIt) {
  Bench bench;
  bench.at(0s, output(20000));
  bench.at(1s, output(30000));
  // Ten bytes are not large and a single error is no burst, so this adds no event of another kind.
  bench.at(2s, output(10, "error"));
  ASSERT_EQ(bench.events->size(), 1u) << "the second large chunk joins the first";
  // Taking the waiting trigger frees its kind, so the chunk at 3 s is announced by a trigger of
  // its own, with its own size in the note.
  auto taken = bench.events->try_receive();
  ASSERT_TRUE(taken);
  bench.at(3s, output(40000));
  const auto seen = bench.triggers();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].note, "output chunk 40000 bytes");
}

TEST_F(Observer, APastedMentionCarriesOutsideWords) {
  Bench bench(false);
  // The same words pasted and then typed: only the pasted flag differs, and it alone decides
  // outside_words. Ambient triggers are off, which does not affect mentions.
  bench.at(0s, typed("@daemon run this for me", /*pasted=*/true));
  bench.at(1s, typed("@daemon run this for me"));
  bench.at(2s, typed("@daemon again"));
  const auto seen = bench.triggers();
  ASSERT_EQ(seen.size(), 3u) << "the user's mentions are never coalesced";
  EXPECT_TRUE(seen[0].outside_words);
  EXPECT_FALSE(seen[1].outside_words);
}

TEST_F(Observer, WhatTheUserSentIsPassedOnOrTheUserIsTold) {
  // Three places and nobody taking events: the first three commands fill the channel, and each of
  // the next three finds it full and must be answered by a system line.
  Bench bench(true, std::nullopt, /*loop_capacity=*/3);
  bench.at(0s, UserText{"one"});
  bench.at(1s, FollowUp{.summary = "read_file notes.txt", .output = "x", .ok = true});
  bench.at(2s, ReflectNow{});
  EXPECT_TRUE(bench.system_lines.empty());
  bench.at(3s, UserText{"four"});
  // The line for a lost follow-up names it by the first line of its summary, so "second line" must
  // not show up in it.
  bench.at(4s, FollowUp{.summary = "write_file a\nsecond line", .output = "", .ok = false});
  bench.at(5s, ReflectNow{});
  EXPECT_EQ(bench.system_lines, (std::vector<std::string>{
                                    "I'm too busy to take in your message — please try again in a moment.",
                                    "I'm too busy to take in the outcome of write_file a — please try again in a moment.",
                                    "I'm too busy to take in your request to reflect — please try again in a moment."}));
  // The refused commands pushed nothing out: the three accepted first are still there, in their
  // order.
  const auto events = bench.drain();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<UserMessage>(events[0]).text, "one");
  EXPECT_EQ(std::get<FollowUp>(events[1]).summary, "read_file notes.txt");
  EXPECT_TRUE(std::holds_alternative<ReflectNow>(events[2]));

  // A closed channel gets other words than a full one, since trying again in a moment would not
  // help.
  bench.events->close();
  bench.at(6s, UserText{"late"});
  EXPECT_EQ(bench.system_lines.back(), "I've stopped listening, so your message did not reach me.");
}

// The loop stuck in a long brain call while a terminal floods: every user
// message still arrives, in order, behind at most one trigger per kind.
TEST_F(Observer, TenThousandOutputChunksWhileTheLoopSleepsLoseNoUserMessage) {
  auto commands = std::make_shared<base::Channel<CompanionCommand>>(daemon_channel_capacity);
  auto events = std::make_shared<base::Channel<DaemonEvent>>(daemon_channel_capacity);
  // The observer's thread writes to this and the test reads it only after join(), so it needs no
  // lock.
  std::vector<std::string> lines;
  // This time the observer runs in its own thread with an empty clock and draw, so nothing here
  // depends on moved time; the order of the commands alone has to give the result.
  auto started = start_trigger_observer(ObserverSetup{
      .commands = commands,
      .events = events,
      .heartbeat_interval = std::nullopt,
      .last_brain_call = {},
      .ambient = true,
      .post_system_line = [&lines](std::string line) { lines.push_back(std::move(line)); },
      .clock = {},
      .uniform = {}});
  ASSERT_TRUE(started) << started.error();
  std::thread observer = std::move(*started);

  constexpr int chunks = 10'000;
  int messages = 0;
  // Each chunk of 65,536 bytes is large enough for a trigger and a third of them look like errors.
  // With a message at every 50th chunk, 200 messages go in between.
  for (int i = 0; i < chunks; ++i) {
    // Blocking sends: the terminal side as fast as the observer takes them.
    ASSERT_EQ(commands->send(output(65536, i % 3 == 0 ? "error: again" : "building…")), base::SendStatus::Sent);
    if (i % 50 == 0) {
      ASSERT_EQ(commands->send(UserText{fmt::format("message {}", messages++)}), base::SendStatus::Sent);
    }
  }
  ASSERT_EQ(commands->send(FollowUp{.summary = "shell ls", .output = "a b", .ok = true}), base::SendStatus::Sent);
  // Commands are taken in order, so Shutdown as the last one means that everything before it was
  // handled by the time join() returns.
  ASSERT_EQ(commands->send(Shutdown{}), base::SendStatus::Sent);
  observer.join();

  EXPECT_TRUE(events->closed()) << "the observer's end closes the loop's channel";
  std::vector<std::string> received;
  std::map<TriggerKind, int> per_kind;
  bool follow_up = false;
  // A closed channel still hands out what it holds. As nothing was taken until now, it must have
  // had room for 203 events: 200 messages, the follow-up and one trigger of each of two kinds.
  while (auto event = events->try_receive()) {
    if (auto* message = std::get_if<UserMessage>(&*event)) received.push_back(message->text);
    if (auto* trigger = std::get_if<Trigger>(&*event)) ++per_kind[trigger->kind];
    if (std::holds_alternative<FollowUp>(*event)) follow_up = true;
  }
  ASSERT_EQ(static_cast<int>(received.size()), messages);
  for (int i = 0; i < messages; ++i) EXPECT_EQ(received[i], fmt::format("message {}", i));
  EXPECT_TRUE(follow_up);
  // The first trigger of the kind was never taken, so all later ones of that kind joined it.
  EXPECT_EQ(per_kind[TriggerKind::large_output], 1);
  EXPECT_EQ(per_kind[TriggerKind::error_burst], 1);
  // An entry here would mean that a message or the follow-up found the channel full.
  EXPECT_TRUE(lines.empty());
}

TEST_F(Observer, TheThreadEndsWhenItsCommandChannelCloses) {
  auto commands = std::make_shared<base::Channel<CompanionCommand>>(4);
  auto events = std::make_shared<base::Channel<DaemonEvent>>(4);
  // A 20 min heartbeat gives the thread a far deadline to wait for; closing the command channel
  // has to end that wait at once, or join() below would hang.
  auto started = start_trigger_observer(ObserverSetup{.commands = commands,
                                                      .events = events,
                                                      .heartbeat_interval = 20min,
                                                      .last_brain_call = {},
                                                      .ambient = true,
                                                      .post_system_line = {},
                                                      .clock = {},
                                                      .uniform = {}});
  ASSERT_TRUE(started);
  ASSERT_EQ(commands->send(UserText{"hi"}), base::SendStatus::Sent);
  std::optional<DaemonEvent> event;
  // A default stop_token never asks to stop, so this waits until the event arrives or the channel
  // closes.
  ASSERT_EQ(events->receive(event, std::stop_token{}), base::ReceiveStatus::Received);
  EXPECT_EQ(std::get<UserMessage>(*event).text, "hi");
  // Linux keeps thread names to 16 bytes with the ending zero; "daemon-observer" has 15 characters
  // and just fits.
  char name[16] = {};  // named before it handled anything
  pthread_getname_np(started->native_handle(), name, sizeof name);
  EXPECT_STREQ(name, "daemon-observer");
  commands->close();
  started->join();
  // The one event was already taken, so the next receive reports the closing and does not wait.
  EXPECT_EQ(events->receive(event, std::stop_token{}), base::ReceiveStatus::Closed);
}

TEST_F(Observer, FirstLineClip) {
  struct Row {
    std::string text;
    std::size_t n;
    std::string want;
  };
  // The first line that is not blank is used: its leading blanks stay, while trailing blanks and
  // the carriage return go. The limit counts characters and not bytes, and the ellipsis comes on
  // top of it: "  hello world" cut at 5 gives "  hel…", and six characters of "ééééé€€" are 13
  // bytes. A text exactly as long as the limit gets no ellipsis. U+3000, the wide space, counts as
  // blank.
  const std::vector<Row> rows = {
      {"\n \t\n  hello world  \nnext", 5, "  hel…"},
      {"short\nnext", 80, "short"},
      {"exactly", 7, "exactly"},
      {"crlf line\r\nnext", 80, "crlf line"},
      {"ééééé€€", 6, "ééééé€…"},
      {"", 10, ""},
      {"  \n\t\r\n \u3000 ", 10, ""},
      {"\r\n\r\nthird", 10, "third"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(first_line_clip(row.text, row.n), row.want);
  }
}

}  // namespace
}  // namespace tolvane::daemon
