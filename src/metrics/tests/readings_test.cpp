// The meters' source readers on small fixture folders and texts.
#include "metrics/readings.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

namespace tolvane::metrics {
namespace {

namespace fs = std::filesystem;

// Runs the source readers on folder trees built in a temporary directory, or on texts passed in
// directly, so the results do not depend on the computer's own hardware. The readers take their
// folder as an argument, and a `TempDir` has to stay alive until the reads are done. `put` creates
// the parent folders before it writes, so a test can name a deep path such as
// card0/device/gpu_busy_percent without preparing it. Much of the input is malformed on purpose,
// to fix whether a bad value costs one field, one row or nothing.
void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  testkit::write_file(file, text);
}

TEST(MetersReadings, DrmCardsKeepsOnlyNumberedCardsInNumberOrder) {
  testkit::TempDir dir;
  // "card+2" is accepted as number 2. "card4294967296" is 2^32, one more than the 32-bit number
  // can hold, and is dropped rather than wrapped to 0. "card0-DP-1" fails because text follows the
  // digits.
  for (auto name : {"card1", "card0", "card0-DP-1", "renderD128", "card", "card+2", "card4294967296", "cardx"})
    fs::create_directories(dir.path() / name);
  std::vector<std::uint32_t> numbers;
  for (const auto& card : drm_cards(dir.path())) numbers.push_back(card.number);
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_TRUE(drm_cards(dir.path() / "missing").empty());
}

TEST(MetersReadings, DrmCardReadingNeedsABusyFigure) {
  testkit::TempDir dir;
  // Spaces and the line break are trimmed, then 130 is capped to 100. The product name holds
  // nothing but blanks and counts as absent.
  put(dir.path() / "card0/device/gpu_busy_percent", " 130\n");
  put(dir.path() / "card0/device/product_name", "  \n");
  put(dir.path() / "card0/device/mem_info_vram_used", "1024\n");
  put(dir.path() / "card1/device/gpu_busy_percent", "idle\n");
  put(dir.path() / "card1/device/mem_info_vram_used", "1024\n");
  put(dir.path() / "card2/device/mem_info_vram_used", "1024\n");
  put(dir.path() / "card3/device/gpu_busy_percent", "12.5");
  put(dir.path() / "card3/device/product_name", "Radeon\n");
  // A bad optional file costs its own field alone; card3 is still reported, without a total.
  put(dir.path() / "card3/device/mem_info_vram_total", "lots");
  put(dir.path() / "card4/device/gpu_busy_percent", "inf");
  // Cards 1, 2 and 4 have no usable busy figure and drop out, so a position in the result is not a
  // card number: `readings[1]` is card3.
  auto readings = drm_card_reading(drm_cards(dir.path()));
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[0].busy, 100.0f);
  EXPECT_EQ(readings[0].name, std::nullopt);
  EXPECT_EQ(readings[0].vram_used, 1024u);
  EXPECT_EQ(readings[1].busy, 12.5f);
  EXPECT_EQ(readings[1].name, "Radeon");
  EXPECT_EQ(readings[1].vram_total, std::nullopt);
  EXPECT_EQ(readings[1].drawing, std::nullopt);
}

TEST(MetersReadings, NvidiaSmiLines) {
  constexpr std::uint64_t mib = 1048576;
  // Memory arrives in MiB and is stored in bytes. The first three commas split the fields and the
  // rest belong to the name. A negative busy figure becomes 0, but a negative memory figure
  // becomes absent; 1e30 is held at the largest 64-bit value, while 1e400 does not fit a double
  // and is absent.
  const struct {
    std::string_view line;
    std::optional<GpuReading> want;
  } cases[] = {
      {"45, 1024, 8192, NVIDIA GeForce", GpuReading{45, 1024 * mib, 8192 * mib, "NVIDIA GeForce"}},
      {"37, 1024, 8192, Card, with, commas\r", GpuReading{37, 1024 * mib, 8192 * mib, "Card, with, commas"}},
      {"[N/A], 1024, 8192, X", std::nullopt},
      {"37, word, 8192", GpuReading{37, std::nullopt, 8192 * mib, std::nullopt}},
      {"150, -3, 1e400, ", GpuReading{100, std::nullopt, std::nullopt, std::nullopt}},
      {"-5", GpuReading{0, std::nullopt, std::nullopt, std::nullopt}},
      {"0.5, 0.5, 1e30, A", GpuReading{0.5f, mib / 2, std::numeric_limits<std::uint64_t>::max(), "A"}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto rows = nvidia_smi_rows(c.line);
    // No expected reading means that the whole line yields no row, as when the busy figure is
    // "[N/A]".
    if (!c.want) {
      EXPECT_TRUE(rows.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(rows.size(), 1u) << c.line;
    EXPECT_EQ(rows[0], *c.want) << c.line;
  }
  EXPECT_EQ(nvidia_smi_rows("10, 1, 2, A\n20, 3, 4, B\n").size(), 2u);
}

TEST(MetersReadings, BlockDevicesLeaveOutVirtualOnes) {
  testkit::TempDir dir;
  for (auto name : {"sda", "nvme0n1", "loop3", "dm-0", "sr0", "zram0", "md127", "nbd1", "fd0", "ram0", "vda"})
    fs::create_directories(dir.path() / name);
  // The result is sorted by name, not in the order in which the folders were made.
  EXPECT_EQ(kept_block_devices(dir.path()), (std::vector<std::string>{"nvme0n1", "sda", "vda"}));
  EXPECT_TRUE(kept_block_devices(dir.path() / "missing").empty());
}

TEST(MetersReadings, DiskstatsRowsOfWatchedDevices) {
  // Sectors count as 512 bytes: 3 read and 7 written on sda give 1536 and 3584. On nvme0n1 the
  // written count is 2^55, and times 512 that is 2^64, one past the largest value, so it is held
  // at the maximum instead of wrapping to 0.
  std::string text =
      "   8       0 sda 10 0 3 10 5 0 7 20 0 30 40\n"
      "   8       1 sda1 10 0 3 10 5 0 7 20 0 30 40\n"
      "   8      16 sdb 1 2 3 4 5 6\n"  // 9 fields
      " 259       0 nvme0n1 1 0 +2 1 1 0 36028797018963968 1 0 1 1\n"
      " 259       0 vda 1 0 x 1 1 0 1 1 0 1 1\n";
  std::vector<std::string> watched = {"nvme0n1", "sda", "sdb", "vda"};
  // Rows follow the order of the text, not of the watched list. sdb is too short and vda has a
  // field that is not a number, so both are left out whole.
  std::vector<CounterRow> want = {{"sda", 1536, 3584}, {"nvme0n1", 1024, std::numeric_limits<std::uint64_t>::max()}};
  EXPECT_EQ(diskstats_rows(text, watched), want);
  EXPECT_TRUE(diskstats_rows(text, {}).empty());
}

TEST(MetersReadings, NetworkInterfacesThatCount) {
  // A known prefix alone does not exclude a name: "tun0" is left out but "tunnelbox" counts, and
  // "bridge" is left out but "bridgeport" counts. Letter case matters, as "XHC20" and "xhc20"
  // show.
  const struct {
    std::string_view name;
    bool counts;
  } cases[] = {
      {"eth0", true},     {"enp3s0", true},   {"wlan0", true},    {"bridges", true},  {"apple", true},
      {"tunnelbox", true}, {"bridgeport", true}, {"lo", false},    {"docker0", false}, {"veth12ab", false},
      {"wg0", false},     {"wg-home", false}, {"tun0", false},    {"br-1a2b", false}, {"bridge", false},
      {"tailscale0", false}, {"lo:1", false}, {"", false},        {"XHC20", false},   {"xhc20", true},
  };
  for (const auto& c : cases) EXPECT_EQ(net_interface_counts(c.name), c.counts) << c.name;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> table = {
      {"wlan0", {3, 4}}, {"lo", {9, 9}}, {"eth0", {1, 2}}};
  EXPECT_EQ(net_interface_filter(table), (std::vector<CounterRow>{{"eth0", 1, 2}, {"wlan0", 3, 4}}));
}

}  // namespace
}  // namespace tolvane::metrics
