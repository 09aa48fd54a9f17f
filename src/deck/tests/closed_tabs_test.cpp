// The closed-tab list: its bound and replacement rules, the clock rules
// (keep time, monotonic closing times, expiry runs, rounding of minutes
// left, deadlines beyond the clock), and where a closed tile comes back in
// the deck, including a randomized run of closes and reopens.
#include "deck/closed_tabs.hpp"

#include "base/log.hpp"
#include "deck/tests/deck_shape.hpp"
#include "shell/tab.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using deck::Deck;
using deck::DeckRow;
using deck::TabId;

// Held tabs own running processes, so the list must work with a record it
// can only move.
struct FakeTab {
  std::unique_ptr<int> body;
  bool exited = false;
};

FakeTab fake(int n) { return FakeTab{std::make_unique<int>(n), false}; }

const ClosedClock::time_point t0 = ClosedClock::time_point{} + 1000h;
const std::chrono::seconds keep = closed_keep_time(5);

TEST(ClosedKeepTime, CappedAtADay) {
  EXPECT_EQ(closed_keep_time(0), 0s);
  EXPECT_EQ(closed_keep_time(5), 300s);
  EXPECT_EQ(closed_keep_time(1440), 86400s);
  EXPECT_EQ(closed_keep_time(100000), 86400s);
  EXPECT_EQ(closed_keep_time(std::numeric_limits<std::uint64_t>::max()), 86400s);
}

TEST(ClosedMinutesLeft, RoundsUpThroughWholeSeconds) {
  struct Case {
    std::optional<std::chrono::nanoseconds> left;
    std::uint64_t want;
  };
  const Case cases[] = {
      {0ns, 0},       {500ms, 1},  {1s, 1},       {60s, 1},
      {61s, 2},       {60s + 1ns, 2}, {300s, 5}, {std::nullopt, 307'445'734'561'825'861ull},
  };
  for (const Case& c : cases) EXPECT_EQ(closed_minutes_left(c.left), c.want);
}

TEST(ClosedTabs, BoundAndReplacement) {
  ClosedTabs<FakeTab> list;
  std::vector<std::uint64_t> ended;
  for (std::uint64_t id = 1; id <= 26; ++id) {
    for (auto& e : list.hold(fake(static_cast<int>(id)), id, {}, 0, t0 + std::chrono::seconds(id), 5)) {
      ended.push_back(e.id);
      EXPECT_EQ(*e.tab.body, static_cast<int>(e.id));  // the caller gets the tab itself to end
    }
  }
  EXPECT_EQ(ended, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(list.size(), max_closed_tabs);

  // Closing an id that is already held replaces the older entry.
  const auto replaced = list.hold(fake(99), 10, {}, 3, t0 + 100s, 5);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].id, 10u);
  EXPECT_EQ(list.size(), max_closed_tabs);
  EXPECT_EQ(list.entries().back().id, 10u);
  EXPECT_EQ(*list.entries().back().tab.body, 99);
}

// The lines a user reads in the log when tabs are held, pushed out, exit
// while waiting and run out of time.
TEST(ClosedTabs, LogLines) {
  static std::vector<std::string> lines;
  log::install_for_tests({.filter = "info", .to_stderr = false,
                          .capture = [](log::Level, std::string_view target, std::string_view message) {
                            if (target == "tolvane::app::closed") lines.emplace_back(message);
                          }});
  lines.clear();
  ClosedTabs<FakeTab> list;
  for (std::uint64_t id = 1; id <= 25; ++id) list.hold(fake(1), id, {}, 0, t0, 7);
  list.entries()[0].tab.exited = true;
  list.take_ended([](const FakeTab& t) { return t.exited; });
  list.take_expired(t0 + 1h, closed_keep_time(7));
  ASSERT_GE(lines.size(), 28u);
  EXPECT_EQ(lines[0], "closed :: holding tab 1 for 7 min");
  EXPECT_EQ(lines[24], "closed :: holding tab 25 for 7 min");
  EXPECT_EQ(lines[25], "closed :: ended tab 1 to make room (24 closed tabs at most)");
  EXPECT_EQ(lines[26], "closed :: tab 2's shell exited while it waited");
  EXPECT_EQ(lines[27], "closed :: tab 3's wait is over — ended");
  EXPECT_EQ(lines.size(), 50u);  // and 23 more wait-over lines
}

TEST(ClosedTabs, ClosingTimesNeverDecrease) {
  ClosedTabs<FakeTab> list;
  list.hold(fake(1), 1, {}, 0, t0 + 100s, 5);
  list.hold(fake(2), 2, {}, 0, t0 + 50s, 5);  // the clock reads earlier
  EXPECT_EQ(list.entries()[1].closed_at, t0 + 100s);
}

TEST(ClosedTabs, ReopenTakesLiveEntriesNewestFirst) {
  ClosedTabs<FakeTab> list;
  list.hold(fake(1), 1, {}, 0, t0, 5);
  list.hold(fake(2), 2, {}, 4, t0 + 60s, 5);
  list.hold(fake(3), 3, {}, 1, t0 + 120s, 5);

  const ClosedClock::time_point now = t0 + 330s;  // 1's wait (300 s) is over
  EXPECT_EQ(list.newest_live(now, keep), 3u);
  const auto rows = list.reopenable(now, keep);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, 3u);
  EXPECT_EQ(rows[0].minutes_left, 2u);  // 90 s
  EXPECT_EQ(rows[1].id, 2u);
  EXPECT_EQ(rows[1].minutes_left, 1u);  // 30 s
  EXPECT_EQ(*rows[0].tab->body, 3);
  EXPECT_EQ(list.minutes_left(1, now, keep), std::nullopt);
  EXPECT_EQ(list.minutes_left(7, now, keep), std::nullopt);

  EXPECT_EQ(list.take_live(1, now, keep), std::nullopt);  // dead: stays for the sweep
  EXPECT_EQ(list.size(), 3u);
  auto back = list.take_live(2, now, keep);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->former_position, 4u);
  EXPECT_EQ(list.size(), 2u);
}

TEST(ClosedTabs, SweepEndsExitedThenExpired) {
  ClosedTabs<FakeTab> list;
  for (std::uint64_t id = 1; id <= 4; ++id) list.hold(fake(static_cast<int>(id)), id, {}, 0, t0 + std::chrono::seconds(id * 100), 5);
  list.entries()[3].tab.exited = true;

  const auto exited = list.take_ended([](const FakeTab& t) { return t.exited; });
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].id, 4u);

  // At t0 + 450 s, entries closed at 100 s and 200 s are past 300 s of waiting.
  const ClosedClock::time_point now = t0 + 500s;
  const auto expired = list.take_expired(now, keep);
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(expired[0].id, 1u);
  EXPECT_EQ(expired[1].id, 2u);
  EXPECT_EQ(list.next_expiry(now, keep), 100s);  // entry 3 closed at 300 s
  EXPECT_EQ(list.take_expired(t0 + 600s, keep).size(), 1u);  // exactly at the deadline: over
  EXPECT_EQ(list.next_expiry(t0 + 600s, keep), std::nullopt);
}

TEST(ClosedTabs, DeadlineBeyondTheClockCountsAsLive) {
  ClosedTabs<FakeTab> list;
  const auto late = ClosedClock::time_point::max() - 10s;
  list.hold(fake(1), 1, {}, 0, late, 5);
  EXPECT_EQ(closed_deadline(late, keep), std::nullopt);
  EXPECT_TRUE(list.take_expired(late, keep).empty());
  EXPECT_EQ(list.next_expiry(late, keep), std::nullopt);
  EXPECT_EQ(list.minutes_left(1, late, keep), 307'445'734'561'825'861ull);
  EXPECT_TRUE(list.take_live(1, late, keep));
}

// The application holds its own tab records; the menu's rows name them by
// their displayed titles.
TEST(ClosedTabs, HoldsTheApplicationsTabRecords) {
  ClosedTabs<Tab> list;
  Tab tab;
  tab.id = 5;
  tab.kind = TabPayload<ViewerState>{};  // the kind alone matters; its payload lives above this layer
  tab.user_title = "build log";
  list.hold(std::move(tab), 5, ClosedTile{Origin{OriginCell{0, 1, 1.0f, 1.0f, false}}}, 2, t0, 5);
  const auto rows = list.reopenable(t0 + 10s, keep);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(tab_title(*rows[0].tab), "build log");
  EXPECT_EQ(rows[0].minutes_left, 5u);
  auto back = list.take_live(5, t0 + 10s, keep);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tab.id, 5u);
}

TEST(ClosedTabs, NoKeepTimeMeansNothingIsLive) {
  ClosedTabs<FakeTab> list;
  list.hold(fake(1), 1, {}, 0, t0, 0);
  EXPECT_EQ(list.newest_live(t0, closed_keep_time(0)), std::nullopt);
  EXPECT_EQ(list.take_expired(t0, closed_keep_time(0)).size(), 1u);
}

using deck::Shape;
using deck::shape;

Deck sample() {
  Deck deck;
  deck.rows = {DeckRow{{{1, 1.0f}, {2, 2.0f}}, 1.0f}, DeckRow{{{3, 1.0f}}, 0.5f}};
  deck.columns = {{4, 1.0f, deck::Side::Left}};
  deck.minimized = {{5, Origin{OriginCell{0, 0, 1, 1, false}}}, {6, Origin{OriginCell{0, 1, 1, 1, false}}}};
  return deck;
}

TEST(ClosedTile, ComesBackWhereItWas) {
  for (TabId tab : {1, 2, 3, 4}) {
    Deck deck = sample();
    const ClosedPlace place = take_closed_tile(deck, tab);
    ASSERT_TRUE(std::holds_alternative<ClosedTile>(place)) << tab;
    EXPECT_FALSE(deck::deck_is_placed(deck, tab));
    put_back_closed_tile(deck, tab, place);
    EXPECT_EQ(deck, sample()) << tab;
  }
}

TEST(ClosedTile, TrayTilesGoBackToTheirTrayPosition) {
  Deck deck = sample();
  const ClosedPlace place = take_closed_tile(deck, 5);
  const auto* tray = std::get_if<ClosedInTray>(&place);
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->position, 0u);
  put_back_closed_tile(deck, 5, place);
  EXPECT_EQ(deck, sample());

  // Into a deck with no tile at all it comes back as a tile.
  Deck empty;
  put_back_closed_tile(empty, 5, place);
  EXPECT_EQ(shape(empty), (Shape{{5}}));
}

TEST(ClosedTile, EdgeCasesOfClosingAndReopening) {
  // Closing the last placed tile brings the last minimized one back.
  Deck deck;
  deck.rows = {DeckRow{{{1, 1.0f}}, 1.0f}};
  deck.minimized = {{2, Origin{OriginCell{0, 0, 1, 1, true}}}};
  const ClosedPlace place = take_closed_tile(deck, 1);
  EXPECT_EQ(shape(deck), (Shape{{2}}));
  EXPECT_TRUE(deck.minimized.empty());

  // Reopening puts it back beside the restored tile.
  put_back_closed_tile(deck, 1, place);
  EXPECT_EQ(shape(deck), (Shape{{1}, {2}}));

  // A tab the deck already places, or never had, changes nothing.
  const Deck before = deck;
  put_back_closed_tile(deck, 2, place);
  put_back_closed_tile(deck, 9, ClosedPlace{});
  EXPECT_EQ(deck, before);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(take_closed_tile(deck, 42)));

  // A repeated id leaves every place it held.
  Deck twice;
  twice.rows = {DeckRow{{{1, 1.0f}, {2, 1.0f}}, 1.0f}};
  twice.columns = {{1, 1.0f, deck::Side::Right}};
  twice.minimized = {{1, Origin{OriginCell{}}}};
  take_closed_tile(twice, 1);
  EXPECT_EQ(deck::deck_all_ids(twice), (std::vector<TabId>{2}));
  EXPECT_TRUE(twice.minimized.empty());
}

TEST(ActiveAfterClose, FollowsTheTabItPointedAt) {
  struct Case {
    std::size_t active, closed, remaining, want;
  };
  const Case cases[] = {
      {3, 1, 4, 2}, {1, 3, 4, 1}, {2, 2, 2, 1}, {0, 0, 3, 0}, {5, 0, 0, 0}, {9, 9, 3, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(active_after_close(c.active, c.closed, c.remaining), c.want)
        << c.active << " " << c.closed << " " << c.remaining;
  }
}

// Random closes and reopens, with the frame's reconcile in between: every
// open tab keeps exactly one place, and a tab reopened right after closing
// finds the deck as it was.
TEST(ClosedTile, RandomClosesAndReopensKeepOnePlaceEach) {
  std::mt19937 rng(3121);
  for (int run = 0; run < 200; ++run) {
    std::vector<TabId> open{1, 2, 3, 4, 5, 6};
    Deck deck = deck::deck_from_preset(deck::DeckPreset::Ops, open);
    ClosedTabs<FakeTab> closed;
    ClosedClock::time_point now = t0;
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int step = 0; step < 40; ++step) {
      now += 1s;
      const std::size_t op = pick(5);
      if (op == 0 && !open.empty()) {
        const std::size_t pos = pick(open.size());
        const TabId tab = open[pos];
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(pos));
        const Deck before = deck;
        const ClosedPlace place = take_closed_tile(deck, tab);
        closed.hold(fake(static_cast<int>(tab)), tab, place, pos, now, 5);
        if (pick(2) == 0 && deck::deck_placed_count(before) > 1) {  // reopened at once: all as it was
          auto back = closed.take_live(tab, now, keep);
          ASSERT_TRUE(back);
          open.insert(open.begin() + static_cast<std::ptrdiff_t>(std::min(back->former_position, open.size())), tab);
          put_back_closed_tile(deck, tab, back->place);
          ASSERT_EQ(deck, before) << "run " << run << " step " << step;
        }
      } else if (op == 1) {
        if (auto id = closed.newest_live(now, keep)) {
          auto back = closed.take_live(*id, now, keep);
          open.insert(open.begin() + static_cast<std::ptrdiff_t>(std::min(back->former_position, open.size())), *id);
          put_back_closed_tile(deck, *id, back->place);
        }
      } else if (op == 2 && !open.empty()) {
        deck::deck_minimize(deck, open[pick(open.size())]);
      } else if (op == 3 && !open.empty()) {
        deck::deck_toggle_column(deck, open[pick(open.size())]);
      } else {
        deck::deck_restore_last(deck);
      }
      deck::deck_sync(deck, open);

      std::multiset<TabId> seen;
      for (TabId id : deck::deck_all_ids(deck)) seen.insert(id);
      for (const auto& m : deck.minimized) seen.insert(m.tab);
      ASSERT_EQ(seen, std::multiset<TabId>(open.begin(), open.end())) << "run " << run << " step " << step;
    }
  }
}

}  // namespace
}  // namespace tolvane
