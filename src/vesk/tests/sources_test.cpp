// Vesks at start-up in a real temporary home: the `[vesks]` settings,
// the cache key, the folders and the store thread's first events; and
// showing the vesks folder through a stand-in opener.
#include "vesk/sources.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include <vesk/engine.hpp>

#include "testkit/testkit.hpp"

namespace tolvane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The folders are read once per process, so the home is set before any
// test asks for them.
const fs::path& home() {
  // Never destroyed, so the clean-up at exit can still read it.
  static const fs::path* path = [] {
    auto* p = new fs::path(fs::temp_directory_path() / ("tolvane-vesk-sources-" + std::to_string(::getpid())));
    fs::remove_all(*p);
    fs::create_directories(*p);
    ::setenv("TOLVANE_HOME", p->c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(home(), ignored);
    });
    return p;
  }();
  return *path;
}
const bool home_ready = !home().empty();

TEST(VeskSources, Settings) {
  struct Case {
    std::string toml;
    uint64_t max_running;
  };
  for (const auto& c : std::vector<Case>{{"[vesks]\nmax_running = 0", 1},
                                         {"[vesks]\nmax_running = -5", 1},
                                         {"[vesks]\nmax_running = 100", 32},
                                         {"[vesks]\nmax_running = 12", 12},
                                         {"[vesks]\nmax_running = \"12\"", 8},
                                         {"not toml [", 8},
                                         {"", 8}})
    EXPECT_EQ(vesk_settings_from_toml(c.toml).max_running, c.max_running) << c.toml;

  auto s = vesk_settings_from_toml(R"([vesks]
folders = ["/a", "b", "", 3, "/a/", "/c"])");
  EXPECT_EQ(s.folders, (std::vector<fs::path>{"/a", "/c"}));
  std::string many = "[vesks]\nfolders = [";
  for (int i = 0; i < 70; ++i) many += "\"/f" + std::to_string(i) + "\",";
  many += "]";
  auto capped = vesk_settings_from_toml(many);
  ASSERT_EQ(capped.folders.size(), 64u);
  EXPECT_EQ(capped.folders.back(), "/f63");
  EXPECT_EQ(vesk_source_folders(std::nullopt, "/d/vesks", {}),
            (std::vector<fs::path>{"/d/vesks/bundled", "/d/vesks/installed"}));
  EXPECT_EQ(vesk_source_folders(fs::path("/c"), "/d/vesks", s).front(), "/c/vesks");
}

TEST(VeskSources, CacheKeyIsKeptPrivateAndReplacedWhenWrong) {
  testkit::TempDir dir;
  const fs::path file = dir / "vesks" / "cache.key";
  auto first = keep_cache_key(file);
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(keep_cache_key(file), first);
  for (size_t size : {31u, 33u}) {
    testkit::write_file(file, std::string(size, 'k'));
    ::chmod(file.c_str(), 0644);
    // The new key replaces the file whole: a second name for the old one
    // (as a reader that opened it earlier holds) still sees the old bytes.
    const fs::path other_name = dir / "old.key";
    fs::remove(other_name);
    fs::create_hard_link(file, other_name);
    auto fresh = keep_cache_key(file);
    EXPECT_EQ(testkit::read_file(other_name), std::string(size, 'k'));
    EXPECT_EQ(fresh.size(), 32u);
    EXPECT_NE(fresh, first);
    EXPECT_EQ(fs::file_size(file), 32u);
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  // Where the key can't be kept, a key still comes back for this run.
  testkit::write_file(dir / "blocked", "x");
  EXPECT_EQ(keep_cache_key(dir / "blocked" / "cache.key").size(), 32u);
}

TEST(VeskSources, StartUpLaysOutTheFoldersAndStartsTheStore) {
  const fs::path config = home() / "config" / "tolvane";
  fs::create_directories(config);
  testkit::write_file(config / "config.toml", "[vesks]\nmax_running = 3\nfolders = [\"/opt/vesks\"]\n");
  VeskSources sources = vesk_sources({});
  ASSERT_TRUE(sources.enabled);
  const fs::path vesks = home() / "data" / "tolvane" / "vesks";
  EXPECT_EQ(sources.vesks_folder, vesks);
  EXPECT_EQ(sources.source_folders, (std::vector<fs::path>{config / "vesks", vesks / "bundled", vesks / "installed",
                                                           "/opt/vesks"}));
  EXPECT_EQ(fs::file_size(vesks / "cache.key"), 32u);
  auto runtime = vesk::runtime_config();
  EXPECT_EQ(runtime->max_running, 3u);
  EXPECT_EQ(runtime->host_name, "tolvane");
  EXPECT_EQ(runtime->user_agent, "tolvane/0.15.1");
  EXPECT_EQ(runtime->cache_dir, vesks / "cache");
  EXPECT_FALSE(runtime->use_interpreter);

  std::optional<StoreEvent> event;
  ASSERT_EQ(sources.store_events->receive(event, {}, 20s), base::ReceiveStatus::Received);
  EXPECT_EQ(std::get<store_event::BuiltinsInstalled>(*event).outcome, 34u);
  ASSERT_EQ(sources.store_events->receive(event, {}, 20s), base::ReceiveStatus::Received);
  EXPECT_TRUE(std::get<store_event::Installed>(*event).vesks.empty());
  sources.store_requests->send(store_request::Stop{});
  EXPECT_TRUE(fs::exists(vesks / "bundled" / "todo" / "todo.wasm"));
  EXPECT_FALSE(fs::exists(vesks / "grants.json")) << "grants are only read at start";
}

TEST(VeskSources, ShowingTheVesksFolderRunsTheOpenerWithIt) {
  testkit::TempDir dir;
  const fs::path opener = dir / "opener";
  const fs::path seen = dir / "seen";
  testkit::write_file(opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen.string() + ".tmp' && mv '" +
                                  seen.string() + ".tmp' '" + seen.string() + "'\n");
  fs::permissions(opener, fs::perms::owner_all);
  spawn_app_vesks_worker(opener.string());
  for (int i = 0; i < 500 && !fs::exists(seen); ++i) std::this_thread::sleep_for(10ms);
  const fs::path folder = home() / "config" / "tolvane" / "vesks";
  EXPECT_EQ(testkit::read_file(seen), folder.string());
  EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace
}  // namespace tolvane
