// The activity stream: the feed's sequences, the dock's drain, the merge's
// order, the bounds, pausing, and the watchers' wake-ups on real threads.
#include "agents/activity.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <unordered_set>
#include <thread>

namespace tolvane::agents {
namespace {

ActivityEntry entry_at(std::uint32_t seconds, std::string title = "step", std::uint32_t nanos = 0) {
  ActivityEntry entry;
  entry.time = ActivityTime{20000, seconds, nanos};
  entry.origin = LocalAgent{"claude", "s1", 42};
  entry.title = std::move(title);
  return entry;
}

std::vector<std::string> titles(const std::vector<EntryHandle>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e->title);
  return out;
}

TEST(ActivityFeed, TheFirstEntryIsNotLost) {
  // Sequences start at 1: a stream that has taken nothing (0) sees the
  // first entry, and the drain's test never wraps round.
  ActivityFeed feed;
  ActivityStream stream;
  EXPECT_FALSE(activity_drain(feed, stream));
  EntryHandle first = feed.publish(entry_at(10, "first"));
  EXPECT_EQ(first->sequence, 1u);
  EXPECT_EQ(feed.latest(), 1u);
  EXPECT_TRUE(activity_drain(feed, stream));
  EXPECT_EQ(titles(stream.entries), std::vector<std::string>{"first"});
  EXPECT_EQ(stream.last_sequence, 1u);
  EXPECT_TRUE(stream.changed);
  EXPECT_FALSE(activity_drain(feed, stream));  // nothing new
  feed.publish(entry_at(11, "second"));
  EXPECT_TRUE(activity_drain(feed, stream));
  EXPECT_EQ(titles(stream.entries), (std::vector<std::string>{"first", "second"}));
}

TEST(ActivityMerge, OrdersByTimeThenSequence) {
  ActivityFeed feed;
  ActivityStream stream;
  feed.publish(entry_at(20, "b"));
  feed.publish(entry_at(20, "c"));  // same time, later sequence
  feed.publish(entry_at(30, "d"));
  activity_drain(feed, stream);
  feed.publish(entry_at(5, "a"));          // an older step arriving late goes first
  feed.publish(entry_at(20, "c2", 0));     // equal time goes after its equals
  feed.publish(entry_at(20, "b0", 1));     // a later fraction sorts after whole seconds
  activity_drain(feed, stream);
  EXPECT_EQ(titles(stream.entries), (std::vector<std::string>{"a", "b", "c", "c2", "b0", "d"}));
}

TEST(ActivityTrim, BoundsCountAndBytes) {
  ActivityStream stream;
  std::vector<EntryHandle> batch;
  for (std::uint32_t i = 0; i < activity_max_entries + 1; ++i) {
    ActivityEntry e = entry_at(i, std::to_string(i));
    e.sequence = i + 1;
    batch.push_back(std::make_shared<const ActivityEntry>(std::move(e)));
  }
  activity_merge(stream, batch);
  ASSERT_EQ(stream.entries.size(), activity_max_entries);
  EXPECT_EQ(stream.entries.front()->title, "1");  // the oldest went

  ActivityEntry huge = entry_at(99999, "huge");
  huge.text.assign(activity_max_bytes, 'x');  // its texts alone pass the cap
  std::vector<EntryHandle> one{std::make_shared<const ActivityEntry>(std::move(huge))};
  activity_merge(stream, one);
  EXPECT_TRUE(stream.entries.empty());

  // Exactly at the cap stays.
  ActivityEntry fits = entry_at(1, "");
  fits.origin = LocalAgent{};
  fits.text.assign(activity_max_bytes, 'y');
  std::vector<EntryHandle> kept{std::make_shared<const ActivityEntry>(std::move(fits))};
  activity_merge(stream, kept);
  EXPECT_EQ(stream.entries.size(), 1u);
}

// A helper's name and the parts are texts the entry holds: a stream of
// entries carrying big parts must still meet the byte cap.
TEST(ActivityTrim, PartsAndTheHelperCountTowardsTheBytes) {
  ActivityEntry entry = entry_at(1, "");
  entry.origin = LocalAgent{};
  const std::size_t plain = activity_entry_bytes(entry);
  entry.helper = "explore";
  entry.parts = {{"output", std::string(100, 'x')}, {"", "diff"}};
  EXPECT_EQ(activity_entry_bytes(entry), plain + 7 + 6 + 100 + 4);

  ActivityStream stream;
  ActivityEntry big = entry_at(2, "");
  big.parts = {{"", std::string(activity_max_bytes, 'z')}};
  activity_merge(stream, {std::make_shared<const ActivityEntry>(std::move(big))});
  EXPECT_TRUE(stream.entries.empty());
}

TEST(ActivityStream, PausedCollectsAndResumeMergesByTime) {
  ActivityFeed feed;
  ActivityStream stream;
  feed.publish(entry_at(10, "seen"));
  activity_drain(feed, stream);
  stream.changed = false;
  stream.paused = true;
  feed.publish(entry_at(30, "late"));
  feed.publish(entry_at(5, "early"));
  EXPECT_TRUE(activity_drain(feed, stream));
  EXPECT_EQ(titles(stream.entries), std::vector<std::string>{"seen"});
  EXPECT_EQ(titles(stream.pending), (std::vector<std::string>{"late", "early"}));
  EXPECT_FALSE(stream.changed);
  EXPECT_EQ(stream.last_sequence, 3u);  // the feed moved on while paused
  activity_resume(stream);
  EXPECT_FALSE(stream.paused);
  EXPECT_TRUE(stream.pending.empty());
  EXPECT_EQ(titles(stream.entries), (std::vector<std::string>{"early", "seen", "late"}));

  // Resuming with nothing pending only clears the flag.
  stream.paused = true;
  stream.changed = false;
  activity_resume(stream);
  EXPECT_FALSE(stream.paused);
  EXPECT_EQ(stream.entries.size(), 3u);
}

TEST(ActivityFeed, AStepFromTheFutureIsStoredAtNow) {
  // A clock running ahead would pin its steps below every later one.
  struct Case {
    ActivityTime now;
    std::uint32_t ahead;
    ActivityTime want;
  };
  const std::vector<Case> cases{
      {{20000, 1000, 5}, 61, {20000, 1000, 5}},
      {{20000, 1000, 5}, 59, {20000, 1059, 5}},
      {{20000, 1000, 5}, 60, {20000, 1060, 5}},
      // The minute's grace reaches over midnight.
      {{20000, 86'380, 0}, 61, {20000, 86'380, 0}},
      {{20000, 86'380, 0}, 59, {20001, 39, 0}},
  };
  for (const Case& c : cases) {
    ActivityFeed feed;
    ActivityEntry entry = entry_at(0);
    std::uint32_t seconds = c.now.seconds + c.ahead;
    entry.time = {c.now.days + static_cast<std::int32_t>(seconds / 86'400), seconds % 86'400, c.now.nanos};
    EXPECT_EQ(feed.publish(std::move(entry), c.now)->time, c.want) << c.now.seconds << " +" << c.ahead;
  }
  // A step from the past keeps its time.
  ActivityFeed feed;
  EXPECT_EQ(feed.publish(entry_at(7), ActivityTime{20001, 0, 0})->time, (ActivityTime{20000, 7, 0}));
}

ActivityEntry call_at(std::uint32_t seconds, std::string result_key) {
  ActivityEntry entry = entry_at(seconds, "ran " + result_key);
  entry.kind = ActivityKind::ToolCall;
  entry.result_key = std::move(result_key);
  return entry;
}

ActivityResult output(std::string text, bool is_error = false) { return {std::move(text), is_error, {}}; }

TEST(ActivityFeed, AToolOutcomeFillsItsOpenCallOnce) {
  ActivityFeed feed;
  const ActivityTime now{20001, 0, 0};
  EntryHandle call = feed.publish(call_at(10, "cc/s1/t1"), now);
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->running());
  const std::size_t bytes_before = activity_entry_bytes(*call);

  EXPECT_FALSE(feed.complete("cc/s1/never", output("?")));
  EXPECT_TRUE(call->running());
  EXPECT_TRUE(feed.complete("cc/s1/t1", output("exit 2", true)));
  EXPECT_FALSE(call->running());
  ASSERT_TRUE(call->result.get());
  EXPECT_EQ(call->result.get()->text, "exit 2");
  EXPECT_TRUE(call->result.get()->is_error);
  EXPECT_EQ(activity_entry_bytes(*call), bytes_before + 6);
  // Answered: a second outcome for the key changes nothing.
  EXPECT_FALSE(feed.complete("cc/s1/t1", output("again")));
  EXPECT_EQ(call->result.get()->text, "exit 2");

  // A step that came with its own result keeps it.
  ActivityEntry carried = call_at(11, "cc/s1/t2");
  carried.result.fill(output("from the step"));
  EntryHandle own = feed.publish(std::move(carried), now);
  EXPECT_TRUE(own->expects_result);
  EXPECT_FALSE(own->running());
  EXPECT_FALSE(feed.complete("cc/s1/t2", output("late")));
  EXPECT_EQ(own->result.get()->text, "from the step");

  // An output of 100,000 bytes keeps its head and a note of the rest,
  // whether it comes with its step or after it.
  feed.publish(call_at(12, "cc/s1/t3"), now);
  EXPECT_TRUE(feed.complete("cc/s1/t3", output(std::string(100'000, 'o'))));
  ActivityEntry big = call_at(13, "cc/s1/t4");
  big.result.fill(output(std::string(100'000, 'o')));
  feed.publish(std::move(big), now);
  const auto entries = feed.entries_after(0);
  for (const auto& entry : {entries[2], entries[3]}) {
    const std::string& text = entry->result.get()->text;
    EXPECT_EQ(text.substr(0, 32'768), std::string(32'768, 'o'));
    EXPECT_EQ(text.substr(32'768), "\n…67232 more bytes");
  }
}

TEST(ActivityFeed, AnOutcomeForACallThatLeftTheStreamIsIgnored) {
  ActivityFeed feed;
  const ActivityTime now{20001, 0, 0};
  feed.publish(call_at(0, "cc/s1/old"), now);  // the oldest: the first trimmed
  EntryHandle held = feed.publish(call_at(1, "cc/s1/held"), now);
  for (std::uint32_t i = 0; i < activity_max_entries; ++i) feed.publish(entry_at(100 + i), now);
  // Both left the feed; only the one a view still holds is answered.
  EXPECT_FALSE(feed.complete("cc/s1/old", output("lost")));
  EXPECT_TRUE(feed.complete("cc/s1/held", output("kept")));
  EXPECT_EQ(held->result.get()->text, "kept");
}

TEST(ActivityFeed, BeyondTheOpenCallCapTheOldestStillOpenIsForgotten) {
  ActivityFeed feed;
  const ActivityTime now{20001, 0, 0};
  std::vector<EntryHandle> calls;  // held, so trimming plays no part
  auto key = [](std::size_t i) { return "cc/s1/k" + std::to_string(i); };
  for (std::size_t i = 0; i < activity_max_open_calls; ++i) calls.push_back(feed.publish(call_at(0, key(i)), now));
  ASSERT_TRUE(feed.complete(key(0), output("answered")));  // skipped on the way
  calls.push_back(feed.publish(call_at(0, key(activity_max_open_calls)), now));
  calls.push_back(feed.publish(call_at(0, key(activity_max_open_calls + 1)), now));
  EXPECT_FALSE(feed.complete(key(1), output("too late")));
  EXPECT_TRUE(calls[1]->running());
  EXPECT_TRUE(feed.complete(key(2), output("in time")));
  EXPECT_TRUE(feed.complete(key(activity_max_open_calls + 1), output("newest")));

  // Keys answered long ago leave the queue: a long session registers far
  // more calls than the queue holds, and the newest stay answerable.
  for (std::size_t i = 0; i < activity_open_call_queue + 1000; ++i) {
    const std::string k = "cc/s2/" + std::to_string(i);
    feed.publish(call_at(0, k), now);
    if (i % 2 == 0) {
      ASSERT_TRUE(feed.complete(k, output("ok")));
    }
  }
  EXPECT_TRUE(feed.complete("cc/s2/" + std::to_string(activity_open_call_queue + 1000 - 1), output("last")));
}

TEST(ActivityFeed, ViewsReadAResultWhileTheFeedFillsIt) {
  // Run under the thread sanitizer this shows the slot needs no lock.
  ActivityFeed feed;
  EntryHandle call = feed.publish(call_at(0, "cc/s1/t"), ActivityTime{20001, 0, 0});
  std::atomic<bool> seen{false};
  std::thread view([&] {
    while (!seen) {
      if (const auto result = call->result.get()) seen = result->text == "done";
      (void)activity_entry_bytes(*call);
    }
  });
  EXPECT_TRUE(feed.complete("cc/s1/t", output("done")));
  view.join();
  EXPECT_TRUE(seen);
}

TEST(ActivityFeed, ProducersOnManyThreadsLoseNothing) {
  ActivityFeed feed;
  ActivityStream stream;
  constexpr int threads = 4, each = 200;
  std::vector<std::thread> producers;
  std::atomic<bool> go{false};
  for (int t = 0; t < threads; ++t)
    producers.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < each; ++i) feed.publish(entry_at(static_cast<std::uint32_t>(i), std::to_string(t)));
    });
  go = true;
  std::size_t drains = 0;
  while (stream.last_sequence < threads * each) {
    if (activity_drain(feed, stream)) ++drains;
    std::this_thread::yield();
  }
  for (auto& p : producers) p.join();
  activity_drain(feed, stream);
  EXPECT_EQ(stream.entries.size(), static_cast<std::size_t>(threads * each));
  EXPECT_GE(drains, 1u);
  for (std::size_t i = 1; i < stream.entries.size(); ++i) {
    const auto& a = stream.entries[i - 1];
    const auto& b = stream.entries[i];
    EXPECT_TRUE(a->time < b->time || (a->time == b->time && a->sequence < b->sequence));
  }
}

TEST(ActivityFeed, WritersReplayingHistoryNeverRepeatAKeyAndTheStreamKeepsItsCaps) {
  // Three producers (a narrator replaying its history twice, a poller that
  // sees the same runs on every poll, and a machine log of large steps)
  // and one reader pulling by sequence, all at once.
  ActivityFeed feed;
  ActivityStream stream;
  std::atomic<int> done{0};
  auto writer = [&](std::string prefix, int count, std::size_t text_bytes, int rounds) {
    for (int round = 0; round < rounds; ++round)
      for (int i = 0; i < count; ++i) {
        ActivityEntry entry = entry_at(static_cast<std::uint32_t>(i), prefix);
        entry.key = prefix + "/" + std::to_string(i);
        entry.text.assign(text_bytes, 'x');
        feed.publish(std::move(entry));
      }
    ++done;
  };
  std::vector<std::thread> writers;
  writers.emplace_back(writer, "cc/s1", 3000, 0, 2);
  writers.emplace_back(writer, "brammock/run", 500, 100, 5);
  writers.emplace_back(writer, "tz/m/run", 1500, 20'000, 1);
  std::unordered_set<std::string> keys;
  bool repeated = false;
  auto pull = [&] {
    const std::uint64_t before = stream.last_sequence;
    if (!activity_drain(feed, stream)) return;
    for (const auto& entry : feed.entries_after(before))
      if (entry->sequence <= stream.last_sequence && !keys.insert(entry->key).second) repeated = true;
    EXPECT_LE(stream.entries.size(), activity_max_entries);
    std::size_t bytes = 0;
    for (const auto& entry : stream.entries) bytes += activity_entry_bytes(*entry);
    EXPECT_LE(bytes, activity_max_bytes);
  };
  while (done.load() < 3) pull();
  for (auto& w : writers) w.join();
  pull();
  EXPECT_FALSE(repeated);
  EXPECT_EQ(stream.last_sequence, 3000u + 500u + 1500u);  // each key once, replays dropped
}

TEST(ActivityWanted, WatchersWakeOnlyWhenTheFlagChanges) {
  ActivityFeed feed;
  std::atomic<int> first{0}, second{0};
  std::thread one([&] {
    while (feed.first_watcher.wait()) ++first;
  });
  std::thread two([&] {
    while (feed.second_watcher.wait()) ++second;
  });
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  sync_activity_wanted(feed, false);  // unchanged: nobody wakes
  settle();
  EXPECT_EQ(first.load(), 0);
  sync_activity_wanted(feed, true);  // off → on: both
  settle();
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 1);
  EXPECT_TRUE(feed.wanted.load());
  sync_activity_wanted(feed, true);  // unchanged again
  settle();
  EXPECT_EQ(first.load(), 1);
  sync_activity_wanted(feed, false);  // on → off: the first only
  settle();
  EXPECT_EQ(first.load(), 2);
  EXPECT_EQ(second.load(), 1);
  feed.first_watcher.close();
  feed.second_watcher.close();
  one.join();
  two.join();
}

TEST(AgentWhere, LabelsByOrigin) {
  EXPECT_EQ(agent_where_label(LocalAgent{"a", "s", 1}), "");
  EXPECT_EQ(agent_where_label(PlatformAgent{"a", std::nullopt}), "brammock");
  EXPECT_EQ(agent_where_label(PlatformAgent{"a", "box"}), "brammock, on the machine box");
  EXPECT_EQ(agent_where_label(MachineAgent{"a", "box"}), "on the machine box");
  EXPECT_EQ(agent_where_label(RemoteAgent{"a", "laptop"}), "on laptop");
}

TEST(AgentKey, OneAgentOneKey) {
  EXPECT_EQ(agent_key(LocalAgent{"claude", "s1", 1}), "cc/s1");
  EXPECT_NE(agent_key(LocalAgent{"claude", "s1", 1}), agent_key(LocalAgent{"claude", "s2", 1}));
  EXPECT_EQ(agent_key(PlatformAgent{"a", "box"}), agent_key(PlatformAgent{"a", std::nullopt}));
  // A machine's agent is its run's announced name on that machine.
  EXPECT_EQ(agent_key(MachineAgent{"release", "box"}), "machine/box/release");
  EXPECT_NE(agent_key(MachineAgent{"release", "box"}), agent_key(MachineAgent{"fix", "box"}));
  EXPECT_NE(agent_key(RemoteAgent{"a", "laptop"}), agent_key(RemoteAgent{"a", "studio"}));
}

}  // namespace
}  // namespace tolvane::agents
