// The local vesk watcher on real folders with inotify: a burst of module
// writes gives one check after the quiet period, checks of one source
// come at most once a second, unrelated files cause none, and a Check
// always answers.
#include "vesk/local_watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testkit/testkit.hpp"
#include <vesk/bundle.hpp>
#include <vesk/engine.hpp>

namespace tolvane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a LocalWatcher over a temporary vesk folder and judges it by the events it hands back and
// the times they are seen. The fixture sends commands, then polls drain() and sorts the events
// into one queue for check results and one for catalogs. SetUp uses up the answer to its own
// forced check, so a test starts with no result waiting, but with the one-second gap still
// running. Tests that need a prompt automatic check sleep past that gap first.
const std::string header("\0asm\x01\0\0\0", 8);

class LocalWatcherTest : public ::testing::Test {
 protected:
  // Order matters here: the folder, manifest and module exist before the watcher starts, and the
  // source is set before it is checked. A fatal failure in SetUp keeps the test body from running,
  // so the tests can use watcher_ without a null check.
  void SetUp() override {
    folder_ = dir_ / "demo";
    fs::create_directories(folder_ / "dist");
    testkit::write_file(folder_ / "vesk.json",
                        R"({"slug":"demo","version":"1.0.0","title":"Demo","capabilities":["CANVAS"],)"
                        R"("canvas":{"width":100,"height":100}})");
    testkit::write_file(folder_ / "dist" / "demo.wasm", header + "0");
    auto started = LocalWatcher::start([this] { ++wakes_; });
    ASSERT_TRUE(started) << started.error();
    watcher_ = std::move(*started);
    source_ = {folder_, std::nullopt};
    watcher_->send(local_command::SetSources{{source_}});
    // A forced check makes the watcher know the source (and answers).
    watcher_->send(local_command::Check{source_});
    // Taking this result out of the queue keeps it from being counted as an automatic check later.
    auto first = wait_results(1, 5s);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(first[0].second.automatic);
  }

  // Results with the time each was seen, until `count` came or `limit` passed.
  std::vector<std::pair<Clock::time_point, LocalCheckResult>> wait_results(size_t count, Clock::duration limit) {
    // Returns fewer than `count` results when the time runs out, so callers check the size before
    // they index. Tests also use it the other way round: an empty answer after a long enough limit
    // shows that no check came.
    std::vector<std::pair<Clock::time_point, LocalCheckResult>> out;
    const auto until = Clock::now() + limit;
    while (out.size() < count && Clock::now() < until) {
      take();
      // Stops at `count` and leaves any surplus in checks_ for the next call, so an extra check
      // still shows up in a later "nothing more" test.
      while (!checks_.empty() && out.size() < count) {
        out.push_back(std::move(checks_.front()));
        checks_.erase(checks_.begin());
      }
      std::this_thread::sleep_for(5ms);
    }
    return out;
  }

  // Catalogs with the time each was seen, until `count` came or `limit` passed.
  std::vector<std::pair<Clock::time_point, LocalCatalog>> wait_catalogs(size_t count, Clock::duration limit) {
    std::vector<std::pair<Clock::time_point, LocalCatalog>> out;
    const auto until = Clock::now() + limit;
    while (out.size() < count && Clock::now() < until) {
      take();
      while (!catalogs_.empty() && out.size() < count) {
        out.push_back(std::move(catalogs_.front()));
        catalogs_.erase(catalogs_.begin());
      }
      std::this_thread::sleep_for(5ms);
    }
    return out;
  }

  // Moves both kinds of event into their queues whichever kind the caller waits for, so waiting
  // for a check doesn't lose a catalog. The time is the moment of draining, which the 5 ms polling
  // can put slightly after the event was made.
  void take() {
    for (auto& event : watcher_->drain()) {
      if (auto* check = std::get_if<LocalCheckResult>(&event)) checks_.emplace_back(Clock::now(), std::move(*check));
      else catalogs_.emplace_back(Clock::now(), std::move(std::get<LocalCatalogEvent>(event).catalog));
    }
  }

  void write_module(const std::string& tail) {
    testkit::write_file(folder_ / "dist" / "demo.wasm", header + tail);
  }

  testkit::TempDir dir_;
  fs::path folder_;
  LocalVeskSource source_;
  // Atomic, so the wake callback may run on another thread than the test that reads it. It is
  // declared before watcher_, and members are destroyed in reverse order, so the watcher goes
  // first and its callback never meets a dead counter.
  std::atomic<int> wakes_{0};
  std::unique_ptr<LocalWatcher> watcher_;
  std::vector<std::pair<Clock::time_point, LocalCheckResult>> checks_;
  std::vector<std::pair<Clock::time_point, LocalCatalog>> catalogs_;
};

TEST_F(LocalWatcherTest, FiveWritesInABurstGiveOneCheckAfterTheQuietPeriod) {
  std::this_thread::sleep_for(1100ms);  // past the gap after the forced check
  const auto start = Clock::now();
  for (int i = 1; i <= 5; ++i) {
    write_module(std::to_string(i));
    // Five writes 20 ms apart keep the burst going for about 100 ms, with pauses too short to
    // count as quiet.
    std::this_thread::sleep_for(20ms);
  }
  const auto last_write = Clock::now();
  auto results = wait_results(1, 3s);
  ASSERT_EQ(results.size(), 1u);
  const auto after = results[0].first - last_write;
  // Measured from before the first write: a check sooner than this would have cut into the burst
  // or skipped the quiet period.
  EXPECT_GE(results[0].first - start, 150ms);
  EXPECT_LT(after, 900ms) << "the check came long after the burst ended";
  EXPECT_TRUE(results[0].second.automatic);
  auto* build = std::get_if<VeskBuild>(&results[0].second.result);
  ASSERT_TRUE(build && *build);
  // The last byte is the tail of the fifth write, so the check read the module after the whole
  // burst and not halfway through.
  EXPECT_EQ((*build)->module->back(), '5');
  // Nothing more follows the burst.
  EXPECT_TRUE(wait_results(1, 600ms).empty());
  EXPECT_GT(wakes_.load(), 0);
}

TEST_F(LocalWatcherTest, ChecksOfOneSourceAreASecondApartAndOtherFilesCauseNone) {
  // Right after the forced check: the next automatic one waits for its gap.
  const auto forced_at = Clock::now();
  write_module("a");
  auto first = wait_results(1, 3s);
  ASSERT_EQ(first.size(), 1u);
  // The bound is 900 ms and not a full second because forced_at is taken after the forced result
  // was seen, when part of the gap had already passed.
  EXPECT_GE(first[0].first - forced_at, 900ms);

  testkit::write_file(folder_ / "notes.txt", "hello");
  testkit::write_file(folder_ / "dist" / "readme.md", "hello");
  // Waiting 1.5 s outlasts the one-second gap, so a check that was merely held back would still be
  // caught here.
  EXPECT_TRUE(wait_results(1, 1500ms).empty()) << "a text file beside the vesk started a check";

  // The module itself does.
  write_module("b");
  auto second = wait_results(1, 3s);
  ASSERT_EQ(second.size(), 1u);
}

TEST_F(LocalWatcherTest, ABrokenBuildIsReportedAndAnUnchangedCheckStillAnswers) {
  std::this_thread::sleep_for(1100ms);
  testkit::write_file(folder_ / "vesk.json", "{ not json");
  auto broken = wait_results(1, 3s);
  ASSERT_EQ(broken.size(), 1u);
  // The result is a variant: a string tells why the build failed, a VeskBuild holds what was
  // loaded.
  EXPECT_TRUE(std::holds_alternative<std::string>(broken[0].second.result));

  // Nothing on disk has changed since the failed check, yet a Check sent by hand must get its own
  // answer, marked as not automatic.
  watcher_->send(local_command::Check{source_});
  auto again = wait_results(1, 3s);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_FALSE(again[0].second.automatic);

  // Forgotten sources cause no checks.
  watcher_->send(local_command::SetSources{{}});
  // Gives the watcher time to take in the empty source list before the module changes; otherwise
  // the write could still count for the old source.
  std::this_thread::sleep_for(100ms);
  write_module("c");
  EXPECT_TRUE(wait_results(1, 1500ms).empty());
}

TEST_F(LocalWatcherTest, ConfiguredFoldersAreScannedAndABurstInThemScansOnceMore) {
  // The fixture's vesk lies directly in the configured folder.
  watcher_->send(local_command::SetFolders{{dir_.path()}});
  auto first = wait_catalogs(1, 3s);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].second.size(), 1u);
  EXPECT_EQ(first[0].second[0].name, "demo");

  // A new vesk folder, made in a burst of files: one scan after it.
  const auto made_at = Clock::now();
  // The new folder, its manifest and the stray text file all come within one quiet period, so they
  // must add up to a single scan.
  fs::create_directories(dir_ / "apple");
  testkit::write_file(dir_ / "apple" / "vesk.json",
                      R"({"slug":"apple","version":"2.0.0","title":"apple","capabilities":["CANVAS"],)"
                      R"("canvas":{"width":10,"height":10}})");
  testkit::write_file(dir_ / "notes.txt", "x");
  auto second = wait_catalogs(1, 3s);
  ASSERT_EQ(second.size(), 1u);
  // The lower bound runs from before the folder was made, so a scan started by the first change
  // alone would come too early.
  EXPECT_GE(second[0].first - made_at, 140ms);
  ASSERT_EQ(second[0].second.size(), 2u);
  // The places in the list are part of the test: "apple" comes before "Demo", although comparing
  // the labels byte by byte would put the capital D first.
  EXPECT_EQ(second[0].second[0].label, "apple");
  // A vesk without a module stays in the catalog with its problem spelled out; the file name in
  // the text is the slug "apple" plus ".wasm".
  EXPECT_EQ(second[0].second[0].problem, "no module built yet (apple.wasm)");
  EXPECT_EQ(second[0].second[1].label, "Demo");
  EXPECT_TRUE(wait_catalogs(1, 500ms).empty()) << "one burst scanned twice";

  // The followed source's own manifest: a check of it and a scan.
  std::this_thread::sleep_for(1100ms);
  testkit::write_file(folder_ / "vesk.json",
                      R"({"slug":"demo","version":"1.0.1","title":"Demo","capabilities":["CANVAS"],)"
                      R"("canvas":{"width":100,"height":100}})");
  // One manifest write must give both events. If the catalog arrives while this waits for the
  // check, take() keeps it for the wait below.
  EXPECT_EQ(wait_results(1, 3s).size(), 1u);
  auto third = wait_catalogs(1, 3s);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].second[1].version, "1.0.1");

  // No file changes before this, so the catalog comes from the command itself.
  watcher_->send(local_command::Rescan{});
  EXPECT_EQ(wait_catalogs(1, 3s).size(), 1u);
}

TEST_F(LocalWatcherTest, PruningKeepsTheCompiledModulesOfKnownVesksOnly) {
  auto engine = vesk::engine_for_kind(vesk::EngineKind::Main);
  ASSERT_TRUE(engine) << engine.error();
  const fs::path cache = dir_ / "cache";
  fs::create_directories(cache);
  // The same bytes SetUp wrote to demo.wasm, so the digest below is that of a module the watcher
  // can find in its folder.
  const std::string header0 = header + "0";
  // The cache name is made from the engine and the module's digest in bare hex; substr(7) drops
  // the seven characters of "sha256:".
  const std::string kept =
      vesk::module_cache_name(**engine, vesk::sha256_digest_hex({reinterpret_cast<const uint8_t*>(header0.data()),
                                                                  header0.size()}).substr(7));
  for (const std::string& name : {kept, std::string("stray.cwasm"), std::string("notes.txt")})
    testkit::write_file(cache / name, "x");
  // The folders go first, so the watcher knows which vesks exist before it is told to prune.
  watcher_->send(local_command::SetFolders{{dir_.path()}});
  watcher_->send(local_command::PruneCompiled{cache});
  EXPECT_TRUE(wait_catalogs(1, 3s).size() == 1u);
  // The test gets no event for a finished prune, so it polls for the stray file to vanish, for at
  // most three seconds.
  const auto until = Clock::now() + 3s;
  while (fs::exists(cache / "stray.cwasm") && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(cache / "stray.cwasm"));
  EXPECT_TRUE(fs::exists(cache / kept));
  // A file that isn't a .cwasm is left alone, even though it belongs to no vesk.
  EXPECT_TRUE(fs::exists(cache / "notes.txt"));
}

}  // namespace
}  // namespace tolvane
