// The companion's daily budget: model calls in any sliding hour and US
// dollars per UTC day, with a smaller share for work the companion starts
// on its own. The day's tally lives in budget.json so a relaunch on the
// same day continues it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tolvane::ai {
struct ReplyUsage;  // ai/role_request.hpp
}

namespace tolvane::daemon {

enum class TurnKind { Direct, Ambient };

// The clocks the budget reads; tests move them by hand.
struct BudgetClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

// The input, output, cache-read and cache-write token counts of one reply.
struct ReplyUsage {
  std::uint32_t input = 0;
  std::uint32_t output = 0;
  std::uint32_t cache_read = 0;
  std::uint32_t cache_write = 0;
};

// The counts of a role's reply, as the budget charges them.
ReplyUsage budget_usage(const ai::ReplyUsage& usage);

struct BudgetTally {
  std::deque<std::chrono::steady_clock::time_point> stamps;  // one per counted call, oldest first
  std::string day;                                           // "%Y-%m-%d", UTC
  double spent_usd = 0;
  std::uint32_t calls = 0;
  // Set when the saved ledger could not be read (or held no spend): we
  // cannot know what was spent, so the day counts as spent until the user
  // resets the tally or the UTC day changes.
  bool unknown_spend = false;
};

class DailyBudget {
public:
  // Restores budget.json at `path` (none: nothing is ever written). A
  // ledger of today gives its spend and calls; one of another day or no
  // file a fresh day; a file that exists but cannot be read blocks the
  // day (see BudgetTally::unknown_spend).
  DailyBudget(std::optional<std::filesystem::path> path, double daily_cost_budget_usd,
              std::uint32_t hourly_call_budget, BudgetClock clock = {});

  // Nothing when the turn may go ahead, else the refusal text.
  std::optional<std::string> check(TurnKind kind);
  // Counts one model call now and saves the ledger.
  void count_call();
  // Checks and, when the turn may go, counts it, in one locked step, so two
  // threads can never both pass the last free slot.
  std::optional<std::string> check_and_count(TurnKind kind);
  // Adds the call's cost; nothing without a model name or usage, or for a
  // model without a price card.
  void charge(const std::optional<std::string>& model, const std::optional<ReplyUsage>& usage);
  // The user's reset: a fresh day at zero, saved.
  void reset();
  // A copy of the tally after rolling it forward, for display.
  BudgetTally snapshot();

  const std::optional<std::filesystem::path>& path() const { return path_; }

private:
  void roll();                                  // lock held
  std::optional<std::string> refusal(TurnKind kind);  // lock held
  void count();                                 // lock held
  void save();                                  // lock held
  std::string today() const;

  std::optional<std::filesystem::path> path_;
  double daily_cost_budget_usd_;
  std::uint32_t hourly_call_budget_;
  BudgetClock clock_;
  // The main loop, reflection, the schedule runner and display code all
  // count, charge and read the one tally.
  std::mutex mutex_;
  BudgetTally tally_;
};

// Today's UTC date as "%Y-%m-%d" by the given wall clock.
std::string utc_day(std::chrono::system_clock::time_point now);
std::string utc_today();

// The budget.json text of a tally: {"day":…,"spent_usd":…,"calls":…}.
std::string ledger_text(const BudgetTally& tally);

}  // namespace tolvane::daemon
