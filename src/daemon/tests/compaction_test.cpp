// The chat compaction summary: the summariser's request, the summary and
// its chat line handed to the sink (and chat.jsonl), the outside-words
// mark carried over, the budget counted, every failure leaving the prior
// summary alone, and one compaction at a time, against a fake gate model
// on 127.0.0.1.
#include "daemon/compaction.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>
#include <testkit/script_server.hpp>
#include <testkit/testkit.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::daemon {
namespace {

using namespace std::chrono_literals;

// Drives compaction at three levels: the request built from a job, one synchronous
// compact_summarise call, and the Compactor that runs such a job in the background. A job goes to
// the fake model, and a usable reply reaches the sink as a CompactionSummary and the chat log as
// one line. On a failure compact_summarise returns false and the sink is not called, so whoever
// holds the prior summary keeps it. The scenario name in the endpoint's path picks the fake's
// reply.
TEST(CompactionRequest, TheChatIsCutAndTheTimeLimitRaised) {
  GateState gate;
  gate.gate_model = "gate-model";
  struct Row {
    std::string text;
    std::chrono::milliseconds timeout;
    std::string sent;
    std::uint64_t seconds;
    std::uint32_t nanoseconds;
  };
  const std::string tail(12'000, 'b');
  // The newest 12,000 characters are kept: 12,001 lose the leading "a" and gain an ellipsis, while
  // exactly 12,000 pass untouched. The gate's timeout has a floor of 15 s, so 5,000 ms is raised,
  // and 15,500 ms is kept as 15 s plus 500,000,000 ns.
  for (const Row& row : std::vector<Row>{{"a" + tail, 5'000ms, "…" + tail, 15, 0},
                                          {tail, 15'000ms, tail, 15, 0},
                                          {"short", 15'500ms, "short", 15, 500'000'000}}) {
    SCOPED_TRACE(row.text.size());
    CompactionJob job;
    job.older_text = row.text;
    gate.gate_timeout = row.timeout;
    const ai::RoleRequest request = compaction_request_build(job, gate);
    EXPECT_EQ(request.model, "gate-model");
    ASSERT_EQ(request.messages.size(), 2u);
    EXPECT_TRUE(request.messages[0].text.starts_with("You are a terse summarizer. Output strict JSON only"));
    EXPECT_EQ(request.messages[0].role, ai::MessageRole::System);
    EXPECT_EQ(request.messages[1].role, ai::MessageRole::User);
    EXPECT_FALSE(request.messages[0].cache || request.messages[1].cache);
    // The markers on both sides pin everything between them, so a leftover "a" or a missing
    // ellipsis would fail the search.
    EXPECT_NE(request.messages[1].text.find("===CHAT===\n" + row.sent + "\n===END===\n\nReply with strict JSON: "
                                            "{\"summary\": \"<one paragraph>\"}"),
              std::string::npos);
    EXPECT_EQ(request.timeout.seconds, row.seconds);
    EXPECT_EQ(request.timeout.nanoseconds, row.nanoseconds);
    EXPECT_EQ(request.max_tokens, 1024u);
    EXPECT_EQ(request.temperature, 0.0f);
    EXPECT_FALSE(request.no_thinking);
  }
}

// GoogleTest builds a new fixture for each test, so the folder, the fake's log and the budget's
// count start afresh and can be compared with exact numbers.
class Compaction : public ::testing::Test {
protected:
  void SetUp() override { log::install_for_tests({.filter = "off", .to_stderr = false}); }

  // Every call makes its own gate but shares the folder and the budget, so calls made through
  // different scenarios add up in one place. The checks are EXPECT because ASSERT cannot be used
  // in a function that returns a value; after a failed build the provider or log is simply left
  // null.
  CompactionServices services(const std::string& scenario) {
    ai::ProviderSettings provider;
    provider.provider = "ollama";
    provider.model = "gate-model";
    provider.ollama_endpoint = server_.base() + "/" + scenario;
    auto built = ai::build_ai_provider(provider);
    EXPECT_TRUE(built);
    auto gate = std::make_shared<GateState>();
    gate->gate_model = "gate-model";
    if (built) gate->gate_provider = *built;
    auto log = ChatLog::open(dir_.path());
    EXPECT_TRUE(log);
    return {gate, budget_, log ? *log : nullptr};
  }
  // The range is half open: 3 to 8 covers 8 - 3 = 5 messages, the number the chat line reports.
  static CompactionJob job(std::string prior = "", bool untrusted = false) {
    return {"Odrel: tidy notes.txt\n\nDaemon: done", std::move(prior), 3, 8, untrusted};
  }

  testkit::ScriptServer server_{testkit::source_file("src/daemon/tests/servers/fake_gate_model.py")};
  testkit::TempDir dir_;
  std::shared_ptr<DailyBudget> budget_ = std::make_shared<DailyBudget>(std::nullopt, 5.0, 20);
};

TEST_F(Compaction, TheSummaryFollowsThePriorOneAndReachesTheSinkAndTheLog) {
  std::vector<CompactionSummary> stored;
  auto sink = [&](CompactionSummary s) { stored.push_back(std::move(s)); };
  // The sink has been called by the time compact_summarise returns, so stored needs neither a lock
  // nor a wait.
  ASSERT_TRUE(compact_summarise(job(" \n"), services("chat_summary"), sink));
  ASSERT_TRUE(compact_summarise(job("Earlier: the gate.", true), services("thinksummary"), sink));
  ASSERT_EQ(stored.size(), 2u);

  const std::string first = "Odrel tidied notes.txt; the build script is still open.";
  EXPECT_EQ(stored[0].summary, first) << "a blank prior summary is not kept";
  EXPECT_EQ(stored[0].line.body, fmt::format("📦 compacted 5 chat message(s) into a {}-char summary", first.size()));
  EXPECT_EQ(stored[0].line.speaker, ChatSpeaker::System);
  EXPECT_FALSE(stored[0].line.untrusted);
  EXPECT_FALSE(stored[0].untrusted);
  EXPECT_EQ(stored[0].range_start, 3u);
  EXPECT_EQ(stored[0].range_end, 8u);

  EXPECT_EQ(stored[1].summary, "Earlier: the gate.\n\nfrom the thinking") << "the thinking answers when the text cannot";
  EXPECT_TRUE(stored[1].untrusted) << "a summary of outside words keeps their mark";

  // A second ChatLog on the same folder reads back what was written. Matching ids show that the
  // logged line is the one the sink received, not another made for the log.
  auto log = ChatLog::open(dir_.path());
  ASSERT_TRUE(log);
  const auto lines = (*log)->restore();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].id, stored[0].line.id);
  EXPECT_EQ(lines[1].body, stored[1].line.body);
  EXPECT_EQ(budget_->snapshot().calls, 2u) << "each summary call is counted";

  // Each log line of the fake is JSON whose "body" is the request as a string, hence the two
  // parses.
  const auto body = nlohmann::json::parse(nlohmann::json::parse(server_.log_lines().back())["body"].get<std::string>());
  EXPECT_EQ(body["model"], "gate-model");
}

TEST_F(Compaction, EveryFailureLeavesThePriorSummaryAlone) {
  bool reached = false;
  auto sink = [&](CompactionSummary) { reached = true; };
  struct Row {
    std::string name;
    CompactionServices services;
    CompactionJob job;
  };
  // An empty GateState has neither a model name nor a provider set, so this row has nobody to ask.
  CompactionServices no_model = services("chat_summary");
  no_model.gate = std::make_shared<GateState>();
  CompactionJob blank = job();
  blank.older_text = " \n\t";
  std::vector<Row> rows;
  rows.push_back({"no gate model", no_model, job()});
  rows.push_back({"nothing to fold", services("chat_summary"), blank});
  rows.push_back({"a failed call", services("error"), job()});
  rows.push_back({"no summary in the reply", services("yes"), job()});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(compact_summarise(row.job, row.services, sink));
  }
  // With a limit of one call and one already counted, nothing is left for the summary.
  auto spent = std::make_shared<DailyBudget>(std::nullopt, 5.0, 1);
  spent->count_call();
  CompactionServices over_budget = services("chat_summary");
  over_budget.budget = spent;
  // Taken after the rows above, whose requests are in the log already, so that any growth can come
  // from the refused call alone.
  const std::size_t asked = server_.log_lines().size();
  EXPECT_FALSE(compact_summarise(job(), over_budget, sink));
  EXPECT_EQ(server_.log_lines().size(), asked) << "a spent budget asks no model";
  EXPECT_FALSE(reached);
  auto log = ChatLog::open(dir_.path());
  ASSERT_TRUE(log);
  EXPECT_TRUE((*log)->restore().empty()) << "no chat line";
}

TEST_F(Compaction, OneCompactionAtATime) {
  Compactor compactor;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> summaries;
  auto sink = [&](CompactionSummary s) {
    std::lock_guard lock(mutex);
    summaries.push_back(s.summary);
    changed.notify_all();
  };
  // The slow fake answers after 5 s with nothing usable: the first job
  // holds the slot meanwhile.
  ASSERT_TRUE(compactor.start(job(), services("slow"), sink));
  EXPECT_TRUE(compactor.running());
  EXPECT_FALSE(compactor.start(job(), services("chat_summary"), sink)) << "a second compaction waits for the first";
  // A job without a usable summary gives the sink nothing, so polling running() is how the test
  // learns that the slot is free.
  for (auto until = std::chrono::steady_clock::now() + 60s; compactor.running() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(compactor.running());

  // The failed job must have released the slot, or this start would be refused.
  ASSERT_TRUE(compactor.start(job("prior"), services("chat_summary"), sink));
  std::unique_lock lock(mutex);
  // The predicate covers a sink that ran before the wait began, when the notification would
  // otherwise be missed.
  ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return !summaries.empty(); }));
  // The slow job had no prior text, so this opening shows that the first summary stored is the
  // second job's.
  EXPECT_TRUE(summaries[0].starts_with("prior\n\n"));
  lock.unlock();
  // The sink refers to locals of this test, so the job has to be over before they go out of scope.
  for (auto until = std::chrono::steady_clock::now() + 60s; compactor.running() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(compactor.running());
}

}  // namespace
}  // namespace tolvane::daemon
