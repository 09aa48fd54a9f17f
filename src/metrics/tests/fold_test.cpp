// Folding readings into snapshots: time order, CPU and memory histories,
// the disk list, rates across pauses, the chosen graphics card, the
// program's own CPU share and the load averages.
#include "metrics/fold.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tolvane::metrics {
namespace {

using namespace std::chrono_literals;

// Feeds hand-made readings with chosen times into a `MetricsFolder` and checks the snapshots it
// returns. The folder carries state from one `fold` to the next, so the order of calls inside a
// test matters and a fresh folder is made wherever one is used. Times are offsets from a single
// `t0`, which lets a test cover long pauses without waiting. History times come out as seconds
// since the first fold. `reading()` supplies a base with just the load set, so a test fills in the
// fields it is about. The disk list is checked separately, as a plain function of the mounts.
MetricsReading reading() {
  MetricsReading r;
  r.load = {0.5f, 0.4f, 0.3f};
  return r;
}

TEST(MetersFold, FirstSnapshotHasNoCpuFiguresTheSecondHasBoth) {
  MetricsFolder folder;
  auto t0 = SteadyClock::now();
  auto first = folder.fold(reading(), t0);
  EXPECT_FALSE(first->cpu_history);
  EXPECT_TRUE(first->cpu_per_core.empty());
  EXPECT_EQ(first->samples, 1u);
  EXPECT_EQ(first->started, t0);

  MetricsReading r = reading();
  // Out-of-range cores are repaired in place: 120 becomes 100 and NAN becomes 0. Dropping the NAN
  // instead would shift the later cores to wrong positions.
  r.cpu_per_core = std::vector<float>{120.0f, NAN, 30.0f};
  r.cpu_overall = 40.0f;
  auto second = folder.fold(r, t0 + 300ms);
  ASSERT_TRUE(second->cpu_history);
  EXPECT_EQ(*second->cpu_history, (HistoryPoints{{0.3, 40.0f}}));
  EXPECT_EQ(second->cpu_per_core, (std::vector<float>{100.0f, 0.0f, 30.0f}));
  EXPECT_DOUBLE_EQ(second->latest_time, 0.3);
  // The first snapshot is immutable: it did not change.
  EXPECT_FALSE(first->cpu_history);
}

TEST(MetersFold, AReadingOlderThanTheLastIsDiscarded) {
  MetricsFolder folder;
  auto t0 = SteadyClock::now();
  folder.fold(reading(), t0 + 2s);  // started at +2 s
  folder.fold(reading(), t0 + 3s);
  MetricsReading r = reading();
  r.memory = MemoryReading{10, 100, 0, 0};
  // 2.5 s lies after the start but before the last accepted reading at 3 s, so it is the
  // comparison with the latter that rejects it. A discarded reading still returns a snapshot, with
  // `samples` left at 2.
  auto again = folder.fold(r, t0 + 2500ms);
  EXPECT_EQ(again->samples, 2u);
  EXPECT_FALSE(again->memory);
}

TEST(MetersFold, MemoryIsCappedAndKeptWhenAReadingLacksIt) {
  MetricsFolder folder;
  auto t0 = SteadyClock::now();
  MetricsReading r = reading();
  // Used 150 of a total of 100 is capped to 100 before the percentage is taken, so the history
  // gets 100 and not 150.
  r.memory = MemoryReading{150, 100, 5, 10};
  auto s = folder.fold(r, t0);
  ASSERT_TRUE(s->memory);
  EXPECT_EQ(s->memory->used, 100u);
  EXPECT_EQ(s->memory->history, (HistoryPoints{{0.0, 100.0f}}));
  s = folder.fold(reading(), t0 + 1s);
  ASSERT_TRUE(s->memory);
  EXPECT_EQ(s->memory->total, 100u);
}

TEST(MetersFold, DiskListRules) {
  // The root mount wins over /home on the same device although it is listed later. The two
  // identical /data rows have no device name and still collapse into one. /bootstrap and
  // /snapshots guard against matching /boot and /snap as bare text prefixes, and "EXT4" and
  // "FUSE.sshfs" show that letter case does not matter.
  std::vector<FilesystemInfo> mounts = {
      {"/dev/sda2", "/home", "ext4", 100, 50, false},
      {"/dev/sda2", "/", "ext4", 100, 50, false},
      {"/dev/sdb1", "/run/media/ann/STICK", "vfat", 10, 5, true},
      {"/dev/sdc1", "/media/", "vfat", 10, 20, true},
      {"host:/x", "/mnt/nfs", "nfs4", 10, 5, false},
      {"sshfs", "/mnt/s", "FUSE.sshfs", 10, 5, false},
      {"/dev/sda1", "/boot/efi", "vfat", 10, 5, false},
      {"/dev/sdd1", "/bootstrap", "EXT4", 10, 5, false},
      {"/dev/sde1", "/empty", "ext4", 0, 0, false},
      {"tmpfs", "/tmp", "tmpfs", 10, 5, false},
      {"", "/data", "xfs", 10, 5, false},
      {"", "/data", "xfs", 10, 5, false},
      {"/dev/sdf1", "/snapshots", "ext4", 10, 5, false},
      {"/dev/sdg1", "/snap/core", "squashfs2", 10, 5, false},
  };
  // Entries are ordered by mount point, not by label, which is why STICK stands between /media/
  // and /snapshots. The second number is total minus available, held at 0: 10 total with 20
  // available gives 0. A removable mount is labelled by its last path component, or by the whole
  // path when a trailing slash leaves none.
  std::vector<DiskEntry> want = {
      {"System (/)", "/", 100, 50, false},     {"/bootstrap", "/bootstrap", 10, 5, false},
      {"/data", "/data", 10, 5, false},        {"/media/", "/media/", 10, 0, true},
      {"STICK", "/run/media/ann/STICK", 10, 5, true}, {"/snapshots", "/snapshots", 10, 5, false},
  };
  EXPECT_EQ(disk_entries(mounts), want);
}

TEST(MetersFold, RatesNeedTwoSamplesWithinTwentySeconds) {
  MetricsFolder folder;
  auto t0 = SteadyClock::now();
  // One number drives all the counters. The second network counter runs at twice the first, and
  // 1000 bytes also stand for 1.0 s of CPU time, so a step of 1000 within one second means 100 %
  // of a core.
  auto at = [&](std::chrono::milliseconds when, std::uint64_t bytes) {
    MetricsReading r = reading();
    r.network = {{"eth0", bytes, bytes * 2}};
    r.disk_io = std::vector<CounterRow>{{"sda", bytes, 0}};
    r.self_cost = SelfCost{static_cast<double>(bytes) / 1000.0, 4096};
    return folder.fold(r, t0 + when);
  };
  auto s = at(0ms, 0);
  ASSERT_TRUE(s->network);  // shown as soon as the histories exist
  EXPECT_TRUE(s->network->first.empty());
  s = at(1000ms, 1000);
  EXPECT_EQ(s->network->first, (HistoryPoints{{1.0, 1000.0f}}));
  EXPECT_EQ(s->network->second, (HistoryPoints{{1.0, 2000.0f}}));
  EXPECT_EQ(s->disk_io->first, (HistoryPoints{{1.0, 1000.0f}}));
  EXPECT_EQ(s->app_cpu, (HistoryPoints{{1.0, 100.0f}}));  // no per-core list yet: capped at 100
  EXPECT_EQ(s->app_memory, 4096u);
  // After a pause of 25 s nothing is pushed; the trackers only prime.
  s = at(26000ms, 5000);
  EXPECT_EQ(s->network->first.size(), 1u);
  EXPECT_EQ(s->disk_io->first.size(), 1u);
  EXPECT_EQ(s->app_cpu->size(), 1u);
  s = at(27000ms, 5500);
  // (5500 - 5000) / 1 s = 500, which proves that the sample after the pause became the new base.
  // Measured from the sample before the pause, the step would have been 4500.
  EXPECT_EQ(s->network->first.back(), (HistoryPoint{27.0, 500.0f}));
}

TEST(MetersFold, ProgramCpuIsCappedByTheNumberOfCores) {
  MetricsFolder folder;
  auto t0 = SteadyClock::now();
  MetricsReading r = reading();
  r.cpu_per_core = std::vector<float>{1, 1, 1, 1};
  r.self_cost = SelfCost{10.0, 1};
  folder.fold(r, t0);
  // 1.5 s of CPU time within 1 s is 150 %. It passes because four cores raise the cap above the
  // 100 that applies without a core list.
  r.self_cost = SelfCost{11.5, 1};
  auto s = folder.fold(r, t0 + 1s);
  EXPECT_EQ(s->app_cpu, (HistoryPoints{{1.0, 150.0f}}));
  // The NAN CPU time spoils the whole cost reading: the memory figure 7 is valid by itself but is
  // not taken either.
  r.self_cost = SelfCost{NAN, 7};
  s = folder.fold(r, t0 + 2s);
  EXPECT_EQ(s->app_memory, 1u);  // a bad reading keeps the last values
}

TEST(MetersFold, GraphicsCardChoice) {
  MetricsFolder folder;
  auto t0 = SteadyClock::now();
  EXPECT_TRUE(std::holds_alternative<GpuUnknown>(folder.fold(reading(), t0)->gpu));

  MetricsReading r = reading();
  r.gpu = std::vector<GpuReading>{{30, 1, 2, "first"}, {30, 3, 4, "second"}};
  auto s = folder.fold(r, t0 + 1s);
  const auto* shown = std::get_if<GpuShown>(&s->gpu);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->name, "second");  // a tie goes to the later card
  EXPECT_EQ(shown->other_gpus, 1u);
  EXPECT_EQ(shown->busy_history, (HistoryPoints{{1.0, 30.0f}}));

  // Unchanged means no new GPU reading at this time, so the card from the previous fold must stay
  // on show.
  r.gpu = GpuUnchanged{};
  s = folder.fold(r, t0 + 2s);
  ASSERT_TRUE(std::holds_alternative<GpuShown>(s->gpu));

  // An empty list is a different case from `GpuUnchanged`: it replaces the shown card with a
  // message.
  r.gpu = std::vector<GpuReading>{};
  s = folder.fold(r, t0 + 3s);
  ASSERT_TRUE(std::holds_alternative<GpuUnavailable>(s->gpu));
  EXPECT_EQ(std::get<GpuUnavailable>(s->gpu).message, "can't be read on this computer");

  // The busy history was emptied with the failure.
  r.gpu = std::vector<GpuReading>{{70, {}, {}, {}}};
  s = folder.fold(r, t0 + 4s);
  EXPECT_EQ(std::get<GpuShown>(s->gpu).busy_history, (HistoryPoints{{4.0, 70.0f}}));
}

TEST(MetersFold, LoadNeedsThreeFiniteFigures) {
  MetricsFolder folder;
  auto t0 = SteadyClock::now();
  EXPECT_TRUE(folder.fold(reading(), t0)->load);
  MetricsReading r = reading();
  // One bad figure drops all three. The load from the fold before is not kept either, unlike
  // memory, which survives a reading that lacks it.
  r.load[2] = NAN;
  EXPECT_FALSE(folder.fold(r, t0 + 1s)->load);
  r.load = {1, -1, 1};
  EXPECT_FALSE(folder.fold(r, t0 + 2s)->load);
}

}  // namespace
}  // namespace tolvane::metrics
