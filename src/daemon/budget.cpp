// The daily budget's tally, its roll to a new hour and day, and its ledger
// file, replaced whole on every save so a crash mid-write never leaves half
// a ledger behind.
#include "daemon/budget.hpp"

#include "ai/model_facts.hpp"
#include "ai/role_request.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/file_read.hpp"

#include <base/atomic_file.hpp>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;

const log::Target logger{"tolvane::daemon::budget"};

// The end is inclusive: a call made exactly 3600 seconds ago still counts, and it drops out just
// after.
constexpr auto window = std::chrono::seconds(3600);
// The ceiling of the call counter, which is also the largest count read_ledger accepts, so a
// counter that has reached it can still be read back.
constexpr std::uint32_t max_calls = std::numeric_limits<std::uint32_t>::max();

const char* word(TurnKind kind) { return kind == TurnKind::Direct ? "direct" : "ambient"; }

// Ambient turns get 60 percent of the hourly budget, rounded down but at least 1: a budget of 10
// gives 6, and a budget of 1 gives 0.6, then 0, then 1. The rest stays reserved for direct turns.
// A budget of 0 means no limit and is handled by the caller, refusal.
std::uint32_t hourly_cap(std::uint32_t budget, TurnKind kind) {
  if (kind == TurnKind::Direct) return budget;
  double share = std::floor(0.6 * static_cast<double>(budget));
  share = std::clamp(share, 0.0, static_cast<double>(max_calls));
  auto cap = static_cast<std::uint32_t>(share);
  return cap <= 1 ? 1 : cap;
}

// What the ledger file held. The fields may be partly filled after a failed read, so they count
// only when read_ledger returns Ok.
struct Restored {
  std::string day;
  double spent_usd = 0;
  std::uint32_t calls = 0;
};

// Missing and Unreadable are kept apart because they lead to opposite results: without a file the
// day starts at zero, while a file that cannot be understood makes today's spend unknown.
enum class LedgerRead { Missing, Unreadable, Ok };

LedgerRead read_ledger(const fs::path& path, Restored& out) {
  auto text = read_file_nonblocking(path);
  if (!text) return text.error() == ENOENT ? LedgerRead::Missing : LedgerRead::Unreadable;
  // A key given twice makes the file unreadable, since it would be unclear which amount counts.
  auto value = json::read(*text, {.refuse_duplicate_keys = true});
  if (!value || !value->is_object()) return LedgerRead::Unreadable;
  const auto day = value->find("day");
  const auto spent = value->find("spent_usd");
  const auto calls = value->find("calls");
  // Strict on types: a negative or fractional call count is refused, and so is a null amount,
  // which is what ledger_text leaves behind for a non-finite spend.
  if (day == value->end() || !day->is_string() || spent == value->end() || !spent->is_number() ||
      calls == value->end() || !calls->is_number_unsigned() || calls->get<std::uint64_t>() > max_calls)
    return LedgerRead::Unreadable;
  out.day = day->get<std::string>();
  out.spent_usd = spent->get<double>();
  out.calls = static_cast<std::uint32_t>(calls->get<std::uint64_t>());
  if (!std::isfinite(out.spent_usd) || out.spent_usd < 0) return LedgerRead::Unreadable;
  return LedgerRead::Ok;
}

}  // namespace

std::string utc_day(std::chrono::system_clock::time_point now) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

std::string utc_today() { return utc_day(std::chrono::system_clock::now()); }

// The keys must match those read_ledger looks up; a renamed key would make the next start treat
// the day's spend as unknown.
std::string ledger_text(const BudgetTally& tally) {
  nlohmann::ordered_json ledger;
  ledger["day"] = tally.day;
  ledger["spent_usd"] = tally.spent_usd;  // the writer turns a non-finite value into null
  ledger["calls"] = tally.calls;
  return json::write(ledger, json::Layout::Compact);
}

// Filled by position, so the order has to follow ReplyUsage: input, output, cache read, cache
// write. These are priced differently, and a swap would compile unnoticed.
ReplyUsage budget_usage(const ai::ReplyUsage& usage) {
  return {usage.input_tokens, usage.output_tokens, usage.cache_read_tokens, usage.cache_write_tokens};
}

DailyBudget::DailyBudget(std::optional<fs::path> path, double daily_cost_budget_usd,
                         std::uint32_t hourly_call_budget, BudgetClock clock)
    : path_(std::move(path)),
      daily_cost_budget_usd_(daily_cost_budget_usd),
      hourly_call_budget_(hourly_call_budget),
      clock_(std::move(clock)) {
  // Set before the ledger is read, since a restored amount is taken over only if its day equals
  // this one. Call stamps are not in the ledger, so the hourly window starts empty after a
  // restart.
  tally_.day = today();
  if (!path_) return;
  Restored restored;
  switch (read_ledger(*path_, restored)) {
    case LedgerRead::Missing:
      break;
    case LedgerRead::Unreadable:
      logger.warn("daemon budget :: {} cannot be read — counting today as spent until a reset or the next UTC day",
                  path_->string());
      tally_.unknown_spend = true;
      break;
    case LedgerRead::Ok:
      if (restored.day == tally_.day) {
        tally_.spent_usd = restored.spent_usd;
        tally_.calls = restored.calls;
        if (tally_.spent_usd > 0)
          logger.info("daemon budget :: restored ${:.4f} over {} call(s) already spent today", tally_.spent_usd,
                      tally_.calls);
      }
      break;
  }
}

std::string DailyBudget::today() const { return utc_day(clock_.wall()); }

// Brings the tally up to the present; the caller holds mutex_. Stamps are in order of time, so the
// loop stops at the first one still inside the window. Nothing is saved here: an old day left in
// the file does no harm, because the constructor ignores it.
void DailyBudget::roll() {
  const auto now = clock_.monotonic();
  while (!tally_.stamps.empty()) {
    const auto stamp = tally_.stamps.front();
    if (stamp > now || now - stamp <= window) break;
    tally_.stamps.pop_front();
  }
  std::string day = today();
  // Past this point a new day has begun. It also clears an unknown spend, which lets save write
  // the ledger again.
  if (day == tally_.day) return;
  logger.info("daemon budget :: new UTC day — yesterday closed at ${:.4} over {} call(s)", tally_.spent_usd,
              tally_.calls);
  tally_.day = std::move(day);
  tally_.spent_usd = 0;
  tally_.calls = 0;
  tally_.unknown_spend = false;
}

// Expects mutex_ held and roll already done. Both kinds share the same tally and differ only in
// their caps: with 10 calls an hour and $4 a day, ambient turns stop at 6 calls or $2, direct ones
// at 10 or $4. A limit of 0 is switched off.
std::optional<std::string> DailyBudget::refusal(TurnKind kind) {
  if (hourly_call_budget_ != 0) {
    const std::uint32_t cap = hourly_cap(hourly_call_budget_, kind);
    const std::size_t n = tally_.stamps.size();
    if (n >= cap) return fmt::format("{} budget: {}/{} brain calls in the last hour", word(kind), n, cap);
  }
  if (daily_cost_budget_usd_ > 0) {
    const double cap = kind == TurnKind::Direct ? daily_cost_budget_usd_ : daily_cost_budget_usd_ / 2;
    // Tested before the amount, because after an unreadable ledger spent_usd starts at 0 and would
    // pass the comparison.
    if (tally_.unknown_spend)
      return fmt::format("{} budget: today's spend is unknown (the ledger could not be read) — reset the budget to go on",
                         word(kind));
    if (tally_.spent_usd >= cap)
      return fmt::format("{} budget: ${:.2f} of ${:.2f} spent today", word(kind), tally_.spent_usd, cap);
  }
  return std::nullopt;
}

std::optional<std::string> DailyBudget::check(TurnKind kind) {
  std::lock_guard lock(mutex_);
  roll();
  return refusal(kind);
}

// Needs mutex_ held and roll done before it. The counter stops at its maximum and does not wrap to
// 0.
void DailyBudget::count() {
  tally_.stamps.push_back(clock_.monotonic());
  if (tally_.calls != max_calls) ++tally_.calls;
  save();
}

void DailyBudget::count_call() {
  std::lock_guard lock(mutex_);
  roll();
  count();
}

// Checks and counts under one lock, so two threads cannot both take the last free call, as they
// could with check followed by count_call.
std::optional<std::string> DailyBudget::check_and_count(TurnKind kind) {
  std::lock_guard lock(mutex_);
  roll();
  if (auto refused = refusal(kind)) return refused;
  count();
  return std::nullopt;
}

// Adds the cost once a reply's usage is known; the call itself was counted separately. Without a
// model, a usage or a price card, nothing is added.
void DailyBudget::charge(const std::optional<std::string>& model, const std::optional<ReplyUsage>& usage) {
  if (!model || !usage) return;
  const auto prices = ai::price_card(*model);
  if (!prices) {
    logger.debug("daemon budget :: no price card for {} — call not costed", *model);
    return;
  }
  // Prices are per million tokens: 2000 input tokens at $3 cost 2000 * 3 / 1,000,000 = $0.006.
  const double cost = static_cast<double>(usage->input) * prices->input / 1'000'000 +
                      static_cast<double>(usage->output) * prices->output / 1'000'000 +
                      static_cast<double>(usage->cache_read) * prices->cache_read / 1'000'000 +
                      static_cast<double>(usage->cache_write) * prices->cache_write / 1'000'000;
  std::lock_guard lock(mutex_);
  // A reply that arrives after midnight UTC is charged to the new day.
  roll();
  tally_.spent_usd += cost;
  save();
  logger.debug("daemon budget :: +${:.4f} ({}) — ${:.4f} today", cost, *model, tally_.spent_usd);
}

void DailyBudget::reset() {
  std::lock_guard lock(mutex_);
  tally_.stamps.clear();
  tally_.day = today();
  tally_.spent_usd = 0;
  tally_.calls = 0;
  // Has to be cleared before save, which otherwise returns early and leaves the unreadable file in
  // place.
  tally_.unknown_spend = false;
  save();
  logger.info("daemon budget :: tally reset by request");
}

BudgetTally DailyBudget::snapshot() {
  std::lock_guard lock(mutex_);
  roll();
  return tally_;
}

void DailyBudget::save() {
  if (!path_) return;
  // While the spend is unknown the file keeps what it held: writing our
  // zero over it would wipe the evidence and unblock the next launch.
  if (tally_.unknown_spend) return;
  // A failure here needs no handling of its own: the write below then fails too and is logged, and
  // the tally in memory stays in force.
  std::error_code ignored;
  fs::create_directories(path_->parent_path(), ignored);
  if (auto written = base::write_file_atomically(*path_, ledger_text(tally_)); !written)
    logger.debug("daemon budget :: ledger write failed: {}", written.error().message);
}

}  // namespace tolvane::daemon
