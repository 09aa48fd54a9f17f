// The Linux reader on a fixture tree standing in for /proc and /sys, and
// with fake nvidia-smi scripts: values, "[N/A]", failures and one that
// hangs and is killed at its deadline.
#include "metrics/fold.hpp"
#include "metrics/sysfs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <testkit/testkit.hpp>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace tolvane::metrics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixture tree in the source folder; __FILE__ may be relative to the build
// folder when the compiler cache rewrites paths, so the test's environment wins.
fs::path fixture() {
  if (const char* root = std::getenv("TOLVANE_TEST_SOURCE_DIR"))
    return fs::path(root) / "src/metrics/tests/data/root";
  return fs::path(__FILE__).parent_path() / "data" / "root";
}

class SysfsTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = dir_.path() / "root";
    fs::copy(fixture(), root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    bin_ = dir_.path() / "bin";
    fs::create_directories(bin_);
  }

  SysfsSources sources(std::optional<std::string> search_path = std::nullopt) {
    SysfsSources s;
    s.root = root_;
    s.search_path = std::move(search_path);
    s.space_of = [this](const fs::path& path) -> std::optional<FilesystemSpace> {
      asked_.push_back(path.lexically_relative(root_).string());
      return FilesystemSpace{1000, 400};
    };
    return s;
  }

  void tool(const std::string& script) {
    fs::path file = bin_ / "nvidia-smi";
    testkit::write_file(file, "#!/bin/sh\n" + script);
    fs::permissions(file, fs::perms::owner_all);
  }

  void no_drm_cards() { fs::remove_all(root_ / "sys/class/drm"); }

  testkit::TempDir dir_;
  fs::path root_, bin_;
  std::vector<std::string> asked_;
  SteadyClock::time_point t0_ = SteadyClock::now();
};

TEST_F(SysfsTest, FirstSampleReadsEverySource) {
  SysfsSampler sampler(sources());
  MetricsReading r = sampler.sample(t0_);

  EXPECT_EQ(r.load, (std::array<float, 3>{0.52f, 0.61f, 0.70f}));
  EXPECT_FALSE(r.cpu_per_core);  // CPU figures need two samples
  ASSERT_TRUE(r.memory);
  EXPECT_EQ(r.memory->total, 16384000ull * 1024);
  EXPECT_EQ(r.memory->used, (16384000ull - 4096000) * 1024);
  EXPECT_EQ(r.memory->swap_used, 1024000ull * 1024);

  // Block devices: nvme0n1 and sda are disks; loop3, dm-0 and partitions are not.
  ASSERT_TRUE(r.disk_io);
  EXPECT_EQ(*r.disk_io, (std::vector<CounterRow>{{"nvme0n1", 2000 * 512, 1000 * 512}, {"sda", 1536, 3584}}));
  // Interfaces: lo, docker0 and wg0 do not count; bridges is not the bridge family.
  std::vector<std::string> names;
  for (const auto& row : r.network) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"bridges", "eth0", "wlan0"}));

  // DRM: card0 and card1 (card2's figure is a word; card0-DP-1 and renderD128 are not cards).
  const auto* cards = std::get_if<std::vector<GpuReading>>(&r.gpu);
  ASSERT_TRUE(cards);
  ASSERT_EQ(cards->size(), 2u);
  EXPECT_EQ((*cards)[0].name, "Radeon Small");
  EXPECT_EQ((*cards)[1].name, std::nullopt);

  ASSERT_TRUE(r.self_cost);
  EXPECT_EQ(r.self_cost->resident_bytes, 678ull * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_GT(r.self_cost->cpu_seconds, 0.0);
}

TEST_F(SysfsTest, MountsGiveOneDiskPerDeviceAndOnlyRealStorageIsMeasured) {
  SysfsSampler sampler(sources());
  MetricsReading r = sampler.sample(t0_);
  ASSERT_TRUE(r.filesystems);
  std::vector<DiskEntry> want = {
      {"System (/)", "/", 1000, 600, false},
      {"/bootstrap", "/bootstrap", 1000, 600, false},
      {"/mnt/my disk", "/mnt/my disk", 1000, 600, false},
      {"STICK", "/run/media/ann/STICK", 1000, 600, true},
  };
  EXPECT_EQ(disk_entries(*r.filesystems), want);
  // /proc, /run, /boot/efi and the FUSE share were never asked for their space.
  std::sort(asked_.begin(), asked_.end());
  EXPECT_EQ(asked_, (std::vector<std::string>{".", "bootstrap", "home", "mnt/my disk", "run/media/ann/STICK"}));
}

TEST_F(SysfsTest, SecondSampleHasCpuFiguresAndFilesystemsWaitFiveSeconds) {
  SysfsSampler sampler(sources());
  sampler.sample(t0_);
  testkit::write_file(root_ / "proc/stat",
                      "cpu  1100 0 1000 8100 0 0 0 0 0 0\n"
                      "cpu0 575 0 500 4025 0 0 0 0 0 0\n"
                      "cpu1 525 0 500 4075 0 0 0 0 0 0\n");
  MetricsReading r = sampler.sample(t0_ + 1s);
  ASSERT_TRUE(r.cpu_per_core);
  EXPECT_EQ(*r.cpu_per_core, (std::vector<float>{75.0f, 25.0f}));
  EXPECT_FLOAT_EQ(r.cpu_overall, 50.0f);
  EXPECT_FALSE(r.filesystems);
  EXPECT_FALSE(sampler.sample(t0_ - 10s).filesystems);  // a clock that went backwards is "not yet"
  EXPECT_TRUE(sampler.sample(t0_ + 5s).filesystems);
}

TEST_F(SysfsTest, UnreadableSourcesLeaveTheirPartsAbsent) {
  fs::remove(root_ / "proc/diskstats");
  fs::remove(root_ / "proc/meminfo");
  fs::remove(root_ / "proc/loadavg");
  fs::remove(root_ / "proc/self/statm");
  fs::remove_all(root_ / "sys/class/net");
  no_drm_cards();
  SysfsSampler sampler(sources());
  MetricsReading r = sampler.sample(t0_);
  EXPECT_FALSE(r.disk_io);
  EXPECT_FALSE(r.memory);
  EXPECT_FALSE(r.self_cost);
  EXPECT_TRUE(r.network.empty());
  EXPECT_TRUE(std::isnan(r.load[0]));
  ASSERT_TRUE(std::holds_alternative<GpuUnreadable>(r.gpu));
  EXPECT_EQ(std::get<GpuUnreadable>(r.gpu).message, "can't be read on this computer");

  fs::remove_all(root_ / "sys/block");
  testkit::write_file(root_ / "proc/diskstats", "   8       0 sda 10 0 3 10 5 0 7 20 0 30 40\n");
  auto later = SysfsSampler(sources()).sample(t0_);
  ASSERT_TRUE(later.disk_io);
  EXPECT_TRUE(later.disk_io->empty());
}

TEST_F(SysfsTest, NvidiaToolOutput) {
  no_drm_cards();
  const struct {
    const char* script;
    std::optional<float> busy;  // none: unreadable
  } cases[] = {
      {"echo '45, 1024, 8192, NVIDIA GeForce'\n", 45.0f},
      {"echo '[N/A], [N/A], [N/A], X'\n", std::nullopt},
      {"echo '[N/A], 1, 2, X'\necho '12, 1, 2, Y'\n", 12.0f},
      {"echo '45, 1, 2, X'\nexit 3\n", std::nullopt},
      {"printf '45, 1, 2, \\377\\n'\n", std::nullopt},
      {"", std::nullopt},
      {"test \"$1\" = --query-gpu=utilization.gpu,memory.used,memory.total,name && "
       "test \"$2\" = --format=csv,noheader,nounits && test $# = 2 && echo 7\n", 7.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    tool(c.script);
    SysfsSampler sampler(sources("relative/bin::" + bin_.string()));
    MetricsReading r = sampler.sample(t0_);
    if (c.busy) {
      const auto* cards = std::get_if<std::vector<GpuReading>>(&r.gpu);
      ASSERT_TRUE(cards);
      EXPECT_EQ(cards->front().busy, *c.busy);
    } else {
      ASSERT_TRUE(std::holds_alternative<GpuUnreadable>(r.gpu));
    }
  }
}

TEST_F(SysfsTest, NvidiaToolRunsAtMostEveryFiveSeconds) {
  no_drm_cards();
  tool("echo 1 >> \"" + (dir_.path() / "runs").string() + "\"\necho '45, 1, 2, X'\n");
  SysfsSampler sampler(sources(bin_.string()));
  EXPECT_TRUE(std::holds_alternative<std::vector<GpuReading>>(sampler.sample(t0_).gpu));
  EXPECT_TRUE(std::holds_alternative<GpuUnchanged>(sampler.sample(t0_ + 4s).gpu));
  EXPECT_TRUE(std::holds_alternative<GpuUnchanged>(sampler.sample(t0_ - 1s).gpu));  // backwards counts as 0 s
  EXPECT_TRUE(std::holds_alternative<std::vector<GpuReading>>(sampler.sample(t0_ + 5s).gpu));
  EXPECT_EQ(testkit::read_file(dir_.path() / "runs"), "1\n1\n");
}

bool process_gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  // A zombie waiting for its new parent to reap it is gone too.
  std::string stat = testkit::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

TEST_F(SysfsTest, HangingNvidiaToolIsKilledAtItsDeadline) {
  no_drm_cards();
  fs::path pids = dir_.path() / "pids";
  tool("echo '45, 1, 2, X'\nsleep 300 &\necho $$ $! > \"" + pids.string() + "\"\nwait\n");
  SysfsSampler sampler(sources(bin_.string()));
  auto started = SteadyClock::now();
  MetricsReading r = sampler.sample(t0_);
  auto took = SteadyClock::now() - started;
  EXPECT_TRUE(std::holds_alternative<GpuUnreadable>(r.gpu));
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 30s) << "the sample waited far past the tool's deadline";

  pid_t shell = 0, sleeper = 0;
  std::istringstream(testkit::read_file(pids)) >> shell >> sleeper;
  ASSERT_GT(shell, 0);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(process_gone(shell));
  // The tool's own children go with it; give the reaper a moment.
  auto until = SteadyClock::now() + 20s;
  while (!process_gone(sleeper) && SteadyClock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(process_gone(sleeper));
}

TEST(NvidiaSearch, FirstAbsoluteDirectoryHoldingTheToolAsARegularFile) {
  testkit::TempDir dir;
  for (auto sub : {"a", "b", "c/nvidia-smi", "rel"}) fs::create_directories(dir.path() / sub);
  testkit::write_file(dir.path() / "b/nvidia-smi", "");
  testkit::write_file(dir.path() / "rel/nvidia-smi", "");
  std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string(), c = (dir.path() / "c").string();
  EXPECT_EQ(find_nvidia_smi(a + "::" + c + ":" + b), dir.path() / "b/nvidia-smi");  // c's is a folder
  EXPECT_EQ(find_nvidia_smi(""), std::nullopt);
  // A relative entry never counts, whatever the working folder holds.
  fs::path before = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(find_nvidia_smi("rel:" + a), std::nullopt);
  fs::current_path(before);
}

}  // namespace
}  // namespace tolvane::metrics
