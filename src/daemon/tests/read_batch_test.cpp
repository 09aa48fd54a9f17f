// The plug-in read batch with fake plug-in calls that sleep, throw and
// count how many run at once: request order, worker and permit limits,
// the batch deadline and crashes turned into failed results.
#include "daemon/read_batch.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace tolvane::daemon {
namespace {

using namespace std::chrono_literals;

// Job i carries its index in the tool name, the label and args["i"], so a fake call can choose its
// behaviour by index and a result can be matched to its request.
std::vector<ReadJob> jobs(std::size_t n) {
  std::vector<ReadJob> list;
  for (std::size_t i = 0; i < n; ++i) list.push_back({fmt::format("svc.read{}", i), fmt::format("Read {}", i), {{"i", i}}});
  return list;
}

// Counts the calls in flight and the most ever seen at once.
struct Concurrency {
  std::atomic<int> now{0}, most{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  ReadOutcome run(std::chrono::milliseconds pause, const nlohmann::json& args) {
    const int current = ++now;
    // A failed exchange reloads `seen`, so the loop ends once this value is stored or another
    // thread has stored one at least as high. With current 5 and most 3 it stores 5; if another
    // thread got 6 in first, it stops.
    for (int seen = most; current > seen && !most.compare_exchange_weak(seen, current);) {
    }
    {
      std::lock_guard lock(mutex);
      // A set counts a worker once however many jobs it serves.
      threads.insert(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(pause);
    --now;
    return {fmt::format("answer {}", args["i"].get<int>()), true};
  }
};

TEST(ReadBatch, ResultsComeBackInRequestOrderFromAtMostEightWorkers) {
  EXPECT_TRUE(run_plugin_reads({}, {}).empty());
  // Three jobs stay under the worker limit and twelve go over it, so min(n, 8) expects 3 and then
  // 8.
  for (std::size_t n : {3u, 12u}) {
    Concurrency seen;
    BatchContext context;
    context.cwd = "/work/x";
    context.call = [&](const std::string&, const nlohmann::json& args, const std::optional<std::string>& cwd) {
      EXPECT_EQ(cwd, "/work/x");
      // The first job answers last.
      return seen.run(args["i"] == 0 ? 300ms : 100ms, args);
    };
    auto results = run_plugin_reads(jobs(n), context);
    ASSERT_EQ(results.size(), n);
    // Job 0 finishes last, so a list filled in order of completion would fail here.
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(results[i].label, fmt::format("Read {}", i));
      EXPECT_EQ(results[i].text, fmt::format("answer {}", i));
      EXPECT_TRUE(results[i].ok);
    }
    EXPECT_EQ(seen.threads.size(), std::min<std::size_t>(n, 8));
    // The pauses must be long enough for the calls to overlap, or the peak would stay below the
    // worker count.
    EXPECT_EQ(seen.most.load(), static_cast<int>(std::min<std::size_t>(n, 8)));
  }
}

TEST(ReadBatch, CrashesAndTheDeadlineGiveFailedResults) {
  BatchContext context;
  context.deadline = 1s;
  // The hung call outlives run_plugin_reads, so it shares ownership of the flag.
  auto hung_done = std::make_shared<std::atomic<bool>>(false);
  context.call = [hung_done](const std::string& tool, const nlohmann::json& args, const std::optional<std::string>&) {
    const int i = args["i"];
    if (i == 1) throw std::runtime_error("M");
    // An int is no std::exception and has no what(), hence "(no message)" in the result.
    if (i == 2) throw 42;
    if (i == 3) {
      std::this_thread::sleep_for(2s);
      *hung_done = true;
    }
    return ReadOutcome{tool + " done", true};
  };
  const auto start = std::chrono::steady_clock::now();
  auto results = run_plugin_reads(jobs(4), context);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "the batch does not wait for the hung read";
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].text, "svc.read0 done");
  EXPECT_EQ(results[1].text, "svc.read1: the read crashed (M)");
  EXPECT_EQ(results[2].text, "svc.read2: the read crashed (no message)");
  EXPECT_EQ(results[3].text,
            "no answer after 1s — the read is still running past the batch deadline; its result will not reach you");
  EXPECT_TRUE(results[0].ok);
  EXPECT_FALSE(results[1].ok || results[2].ok || results[3].ok);
  // The hung read keeps its permit until its call returns; let it go
  // before the next test counts permits.
  while (!*hung_done) std::this_thread::sleep_for(20ms);
  // The flag is set inside the call, before it returns, so this pause leaves time for the permit
  // to be given back.
  std::this_thread::sleep_for(50ms);
}

TEST(ReadBatch, EightPermitsHoldAcrossBatches) {
  Concurrency seen;
  BatchContext context;
  context.call = [&](const std::string&, const nlohmann::json& args, const std::optional<std::string>&) {
    return seen.run(150ms, args);
  };
  std::vector<ReadResult> first, second;
  {
    // Both jthreads join at the end of this block, so `first` and `second` are complete before
    // they are read.
    std::jthread a([&] { first = run_plugin_reads(jobs(8), context); });
    std::jthread b([&] { second = run_plugin_reads(jobs(8), context); });
  }
  // Sixteen jobs are on offer, so a limit kept per batch would let the peak go past 8.
  EXPECT_EQ(seen.most.load(), 8);
  for (const auto& results : {first, second})
    for (const auto& result : results) EXPECT_TRUE(result.ok) << result.text;
}

TEST(ReadBatch, FirstLinePreview) {
  // Blank lines are skipped and the line is trimmed; the ellipsis comes on top of the limit of 5.
  EXPECT_EQ(first_line_preview("\n  \n  hello world \nsecond", 5), "hello…");
  EXPECT_EQ(first_line_preview(" \n ", 5), "");
}

}  // namespace
}  // namespace tolvane::daemon
