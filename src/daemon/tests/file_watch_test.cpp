// The inotify layer on real folders: changes in a watched tree and in
// folders made after the watch, links and ignored folders never entered,
// a root let go, and the kernel's lost events reported as an error.
#include "daemon/file_watch.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <algorithm>
#include <fstream>
#include <thread>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> ignored = {"node_modules", ".git", "build"};

// Batches until `done` holds for what came so far, or a generous limit
// for a loaded machine passes.
struct Collected {
  std::vector<fs::path> paths;
  std::vector<std::string> errors;
  bool has(const fs::path& path) const { return std::find(paths.begin(), paths.end(), path) != paths.end(); }
};
Collected collect(FileWatch& watch, const std::function<bool(const Collected&)>& done,
                  std::chrono::milliseconds limit = 20s) {
  Collected out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done(out) && std::chrono::steady_clock::now() < end) {
    WatchBatch batch;
    if (watch.next_batch(batch, 100ms) != WatchWait::Batch) continue;
    if (batch) out.paths.insert(out.paths.end(), batch->begin(), batch->end());
    else out.errors.push_back(batch.error());
  }
  return out;
}
// Whatever arrives within a short while: for changes that must not come.
Collected quiet(FileWatch& watch) {
  return collect(watch, [](const Collected&) { return false; }, 600ms);
}

TEST(FileWatch, ChangesBelowTheRootAndInFoldersMadeLaterAreReported) {
  testkit::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "src" / "deep");
  auto watch = FileWatch::open(ignored);
  ASSERT_TRUE(watch) << watch.error();
  ASSERT_TRUE((*watch)->watch(root));

  testkit::write_file(root / "src" / "deep" / "a.txt", "a");
  auto seen = collect(**watch, [&](const Collected& c) { return c.has(root / "src" / "deep" / "a.txt"); });
  EXPECT_TRUE(seen.has(root / "src" / "deep" / "a.txt"));

  // A folder made after the watch, written at once: its file is reported
  // even when it was there before the new folder's watch.
  fs::create_directories(root / "fresh" / "inner");
  testkit::write_file(root / "fresh" / "inner" / "b.txt", "b");
  seen = collect(**watch, [&](const Collected& c) { return c.has(root / "fresh" / "inner" / "b.txt"); });
  EXPECT_TRUE(seen.has(root / "fresh" / "inner" / "b.txt"));
  testkit::write_file(root / "fresh" / "inner" / "c.txt", "c");
  seen = collect(**watch, [&](const Collected& c) { return c.has(root / "fresh" / "inner" / "c.txt"); });
  EXPECT_TRUE(seen.has(root / "fresh" / "inner" / "c.txt")) << "the new folder is watched from then on";
  EXPECT_TRUE(seen.errors.empty());
}

TEST(FileWatch, LinksAndIgnoredFoldersAreNeverEntered) {
  testkit::TempDir dir, outside;
  const fs::path root = dir.path();
  fs::create_directories(root / "node_modules" / "pkg");
  fs::create_directory_symlink(outside.path(), root / "link");
  auto watch = FileWatch::open(ignored);
  ASSERT_TRUE(watch);
  ASSERT_TRUE((*watch)->watch(root));

  testkit::write_file(root / "node_modules" / "pkg" / "index.js", "x");
  testkit::write_file(outside.path() / "secret.txt", "x");
  testkit::write_file(root / "marker", "x");
  const auto seen = collect(**watch, [&](const Collected& c) { return c.has(root / "marker"); });
  EXPECT_TRUE(seen.has(root / "marker"));
  EXPECT_FALSE(seen.has(root / "node_modules" / "pkg" / "index.js"));
  EXPECT_FALSE(seen.has(outside.path() / "secret.txt"));
  EXPECT_FALSE(seen.has(root / "link" / "secret.txt"));
}

TEST(FileWatch, ARootLetGoIsQuietUnlessAnotherRootCoversIt) {
  testkit::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "sub");
  auto watch = FileWatch::open(ignored);
  ASSERT_TRUE(watch);
  ASSERT_TRUE((*watch)->watch(root));
  ASSERT_TRUE((*watch)->watch(root / "sub"));
  (*watch)->unwatch(root / "sub");
  testkit::write_file(root / "sub" / "still.txt", "x");
  auto seen = collect(**watch, [&](const Collected& c) { return c.has(root / "sub" / "still.txt"); });
  EXPECT_TRUE(seen.has(root / "sub" / "still.txt")) << "the outer root still covers it";

  (*watch)->unwatch(root);
  EXPECT_TRUE((*watch)->roots().empty());
  testkit::write_file(root / "sub" / "gone.txt", "x");
  testkit::write_file(root / "gone.txt", "x");
  EXPECT_TRUE(quiet(**watch).paths.empty());

  EXPECT_FALSE((*watch)->watch(root / "gone.txt")) << "a file is no root";
  EXPECT_FALSE((*watch)->watch(root / "missing"));
}

TEST(FileWatch, WakeAndCloseEndAWait) {
  auto watch = FileWatch::open(ignored);
  ASSERT_TRUE(watch);
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    (*watch)->wake();
  });
  WatchBatch batch;
  EXPECT_EQ((*watch)->next_batch(batch, std::nullopt), WatchWait::Timeout);
  waker.join();
  (*watch)->close();
  EXPECT_EQ((*watch)->next_batch(batch, std::nullopt), WatchWait::Closed);
}

TEST(FileWatch, LostEventsAreAnErrorBatch) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  limit_file >> limit;
  if (limit <= 0 || limit > 100'000) GTEST_SKIP() << "the kernel's queue is too long to fill here";
  testkit::TempDir dir;
  auto watch = FileWatch::open(ignored);
  ASSERT_TRUE(watch);
  ASSERT_TRUE((*watch)->watch(dir.path()));
  // Each file makes at least three events (create, modify, close).
  for (long i = 0; i < limit / 2 + 100; ++i) std::ofstream(dir.path() / std::to_string(i)) << 'x';
  const auto seen = collect(**watch, [](const Collected& c) { return !c.errors.empty(); });
  ASSERT_FALSE(seen.errors.empty());
  EXPECT_NE(seen.errors[0].find("overflowed"), std::string::npos) << seen.errors[0];
}

}  // namespace
}  // namespace tolvane::daemon
