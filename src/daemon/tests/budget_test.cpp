// The daily budget against real ledger files in a temporary folder, with
// both clocks moved by hand: hourly and daily caps with the ambient share,
// the sliding hour, the UTC day, costing, ledgers that cannot be trusted
// and a writer killed mid-save.
#include "daemon/budget.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-05-04 12:00:00 UTC.
const auto noon = std::chrono::system_clock::time_point(std::chrono::seconds(1777896000));

// Time for the budget moves only when a test changes mono or wall. Starting mono at 1000 hours
// leaves room to look an hour back without reaching the clock's epoch.
struct Clocks {
  std::chrono::steady_clock::time_point mono{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall = noon;
  // Both lambdas read the members through this, so a jump made after a budget is built is seen at
  // its next call. The Clocks object has to stay in place and outlive that budget.
  BudgetClock clock() {
    return {[this] { return mono; }, [this] { return wall; }};
  }
};

class Budget : public ::testing::Test {
protected:
  fs::path ledger() const { return temp_.path() / "daemon" / "budget.json"; }
  // Every budget made here uses the same path, so a second make() in one test acts as a restart
  // that reads what the first left on disk.
  DailyBudget make(double daily, std::uint32_t hourly) { return DailyBudget(ledger(), daily, hourly, clocks_.clock()); }
  testkit::TempDir temp_;
  Clocks clocks_;
};

TEST_F(Budget, HourlyCapsAndTheAmbientShare) {
  struct Row {
    std::uint32_t hourly;
    std::size_t direct_cap;
    std::size_t ambient_cap;
  };
  // The ambient caps fit three fifths of the hourly cap rounded down, but never below one: 20
  // gives 12, 4 gives 2 (2.4), and 1 gives 1 rather than 0.
  for (Row row : {Row{20, 20, 12}, Row{1, 1, 1}, Row{2, 2, 1}, Row{3, 3, 1}, Row{4, 4, 2}}) {
    SCOPED_TRACE(row.hourly);
    DailyBudget budget(std::nullopt, 0, row.hourly, clocks_.clock());
    for (std::size_t n = 0; n < row.direct_cap; ++n) {
      // A value from check() is the reason for refusal and an empty result means go ahead. With a
      // cap of 20, ambient turns are refused from n = 12 on while direct ones pass up to n = 19.
      EXPECT_EQ(budget.check(TurnKind::Ambient).has_value(), n >= row.ambient_cap) << n;
      EXPECT_FALSE(budget.check(TurnKind::Direct)) << n;
      budget.count_call();
    }
    EXPECT_EQ(budget.check(TurnKind::Direct),
              fmt::format("direct budget: {}/{} brain calls in the last hour", row.direct_cap, row.direct_cap));
    // Both kinds draw on one count of calls, so the first row reads 20/12 here: all calls made
    // against the smaller ambient cap.
    EXPECT_EQ(budget.check(TurnKind::Ambient),
              fmt::format("ambient budget: {}/{} brain calls in the last hour", row.direct_cap, row.ambient_cap));
  }
  // Zero means no cap, for the hour as for the day.
  DailyBudget unlimited(std::nullopt, 0, 0, clocks_.clock());
  for (int n = 0; n < 100; ++n) unlimited.count_call();
  EXPECT_FALSE(unlimited.check(TurnKind::Ambient));
}

TEST_F(Budget, TheHourSlides) {
  DailyBudget budget(std::nullopt, 0, 1, clocks_.clock());
  budget.count_call();
  clocks_.mono += 3600s;
  EXPECT_TRUE(budget.check(TurnKind::Direct)) << "a stamp exactly an hour old still counts";
  clocks_.mono += 1ns;
  EXPECT_FALSE(budget.check(TurnKind::Direct));
}

TEST_F(Budget, DailyCapsChargesAndTheNextUtcDay) {
  DailyBudget budget = make(0.02, 0);
  // 1,000 input, 500 output, 2,000 cache-read tokens at 3 / 15 / 0.3 dollars.
  budget.charge("claude-sonnet-4-5", ReplyUsage{1000, 500, 2000, 0});
  // 0.003 for input, 0.0075 for output and 0.0006 for cache reads make 0.0111.
  EXPECT_NEAR(budget.snapshot().spent_usd, 0.0111, 1e-12);
  // Ambient turns get half the daily cap, here 0.01. The spend of 0.0111 is over that but under
  // 0.02, so direct turns still pass; the text rounds to cents.
  EXPECT_EQ(budget.check(TurnKind::Ambient), "ambient budget: $0.01 of $0.01 spent today");
  EXPECT_FALSE(budget.check(TurnKind::Direct));
  // A charge without a model, without usage or for a model with no price leaves the spend as it
  // was.
  budget.charge(std::nullopt, ReplyUsage{1000000, 0, 0, 0});
  budget.charge("claude-sonnet-4-5", std::nullopt);
  budget.charge("some-unpriced-model", ReplyUsage{1000000, 0, 0, 0});
  EXPECT_NEAR(budget.snapshot().spent_usd, 0.0111, 1e-12);
  budget.charge("claude-sonnet-4-5", ReplyUsage{1000, 500, 2000, 0});
  EXPECT_EQ(budget.check(TurnKind::Direct), "direct budget: $0.02 of $0.02 spent today");

  // Noon plus twelve hours is exactly 00:00 UTC, the first instant of the new day. Only the wall
  // clock moves, so the day cannot come from the steady one.
  clocks_.wall += 12h;  // past UTC midnight
  EXPECT_FALSE(budget.check(TurnKind::Direct));
  EXPECT_EQ(budget.snapshot().day, "2026-05-05");
  DailyBudget no_cap = make(0, 0);
  EXPECT_FALSE(no_cap.check(TurnKind::Ambient));
}

TEST_F(Budget, LedgerIsWrittenWholePrivateAndRestoredOnlyForToday) {
  {
    DailyBudget budget = make(5, 20);
    budget.count_call();
    budget.count_call();
  }
  EXPECT_EQ(testkit::read_file(ledger()), R"({"day":"2026-05-04","spent_usd":0.0,"calls":2})");
  struct stat info{};
  ASSERT_EQ(::stat(ledger().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  testkit::write_file(ledger(), R"({"day":"2026-05-04","spent_usd":4.99,"calls":7})");
  EXPECT_EQ(make(5, 20).snapshot().calls, 7u);
  EXPECT_EQ(make(5, 20).check(TurnKind::Ambient), "ambient budget: $4.99 of $2.50 spent today");
  // Yesterday's ledger is readable but its numbers do not carry over, so the day starts at zero.
  testkit::write_file(ledger(), R"({"day":"2026-05-03","spent_usd":4.99,"calls":7})");
  EXPECT_EQ(make(5, 20).snapshot().calls, 0u);

  BudgetTally tally;
  tally.day = "2026-05-04";
  tally.spent_usd = std::numeric_limits<double>::infinity();
  // JSON has no infinity, so such a spend is written as null, which the untrustworthy ledger test
  // below expects to block the day when read back.
  EXPECT_EQ(ledger_text(tally), R"({"day":"2026-05-04","spent_usd":null,"calls":0})");
}

TEST_F(Budget, CallsStopAtTheTop) {
  fs::create_directories(ledger().parent_path());
  testkit::write_file(ledger(), R"({"day":"2026-05-04","spent_usd":0,"calls":4294967295})");
  DailyBudget budget = make(5, 0);
  budget.count_call();
  // 4294967295 is the largest 32-bit count; one more call has to leave it there, as wrapping would
  // restart the day's count at 0.
  EXPECT_EQ(budget.snapshot().calls, 4294967295u);
}

// A ledger we cannot read may hide a day's spend: the day counts as spent
// until the user resets it or the UTC date changes, and the file is kept.
TEST_F(Budget, AnUntrustworthyLedgerBlocksUntilResetOrTomorrow) {
  for (std::string text : {std::string(R"({"day":"2026-05-04","spent_)"), std::string(R"({"day":"2026-05-04","spent_usd":null,"calls":1})"),
                           std::string(R"({"day":"2026-05-04","calls":1})"), std::string("\x01garbage")}) {
    SCOPED_TRACE(text);
    fs::create_directories(ledger().parent_path());
    testkit::write_file(ledger(), text);
    DailyBudget budget = make(5, 20);
    ASSERT_TRUE(budget.check(TurnKind::Direct));
    EXPECT_TRUE(budget.check_and_count(TurnKind::Direct));
    budget.count_call();
    // Neither the refused turn nor the counted call may save over the bad file; only reset()
    // replaces it.
    EXPECT_EQ(testkit::read_file(ledger()), text);
    budget.reset();
    EXPECT_FALSE(budget.check(TurnKind::Direct));
    EXPECT_EQ(testkit::read_file(ledger()), R"({"day":"2026-05-04","spent_usd":0.0,"calls":0})");

    testkit::write_file(ledger(), text);
    // Built before the clock moves, so the bad ledger is met on its own day and the block has to
    // lift in a running budget, without a restart.
    DailyBudget tomorrow = make(5, 20);
    clocks_.wall += 24h;
    EXPECT_FALSE(tomorrow.check(TurnKind::Direct));
    // The next text is also dated 2026-05-04, so the shared clock goes back first.
    clocks_.wall -= 24h;
  }
  // With no daily cap there is no spend limit to protect, so an unreadable ledger blocks nothing.
  // The lambda plants the file before make() reads it.
  DailyBudget no_daily_cap = [&] {
    testkit::write_file(ledger(), "{");
    return make(0, 20);
  }();
  EXPECT_FALSE(no_daily_cap.check(TurnKind::Direct));
}

// 320 attempts compete for 50 places. Checking and counting have to be one step: with check() and
// count_call() apart, two threads could both see 49 and both pass.
TEST_F(Budget, TwoThreadsNeverPassTheCap) {
  DailyBudget budget(std::nullopt, 0, 50, {});
  std::atomic<int> passed = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int n = 0; n < 40; ++n)
        if (!budget.check_and_count(TurnKind::Direct)) ++passed;
    });
  // Destroying the jthreads joins them, so passed is final when it is read.
  threads.clear();
  EXPECT_EQ(passed.load(), 50);
}

TEST_F(Budget, KillDuringWritesLeavesAWholeLedger) {
  fs::create_directories(ledger().parent_path());
  for (int round = 0; round < 5; ++round) {
    // With the last round's file gone, a ledger that exists proves this round's child has written
    // one.
    fs::remove(ledger());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      DailyBudget budget(ledger(), 0, 0, {});
      // The child never leaves this loop, so it cannot run on into the parent's checks or clean up
      // the temporary folder they share.
      for (;;) budget.count_call();
    }
    // Kill only once the writer is busy (a loaded machine may start it late).
    for (int wait = 0; wait < 500 && !fs::exists(ledger()); ++wait) std::this_thread::sleep_for(10ms);
    // Delays of 5, 12, 19, 26 and 33 ms make the kill land at different points of the save.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    ::kill(child, SIGKILL);
    // Waiting for the child to be reaped means no writer is left when the ledger is read.
    int status = 0;
    ::waitpid(child, &status, 0);
    auto text = testkit::read_file(ledger());
    auto value = json::read(text);
    ASSERT_TRUE(value) << text;
    EXPECT_TRUE((*value)["calls"].is_number_unsigned());
  }
}

}  // namespace
}  // namespace tolvane::daemon
