// The meters' source readers: DRM cards, nvidia-smi lines, diskstats lines,
// block devices and network interfaces.
#include "metrics/readings.hpp"

#include "metrics/kernel_text.hpp"

#include <base/white_space.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace tolvane::metrics {
namespace {

namespace fs = std::filesystem;

// The largest kernel value file we read; anything longer is not a number.
constexpr std::size_t max_value_file = 4096;

// Makes a single read into a fixed buffer and trims it to the bytes received. A short file sets
// the stream's end and fail flags, which is normal here, so just the bad flag counts as an error.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(max_value_file, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The whole text must be a number, so callers trim it first and "45 %" gives none. The plus sign
// is removed because from_chars rejects it. "nan" and "inf" do parse, which is why callers test
// for finite values.
std::optional<double> parse_float(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0.0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

float clamp_percent(double value) { return static_cast<float>(std::clamp(value, 0.0, 100.0)); }

std::uint64_t saturating_u64(double value) {
  // The constant rounds to 2^64 as a double, so every value too large for the cast is caught,
  // infinity included. Negative and NaN input must be excluded by the caller.
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

bool is_suffix_separator(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // One plus sign is accepted, so a second one is refused here. Overflow gives none as well,
  // through the error code below.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> read_sysfs_u64(const fs::path& folder, std::string_view file) {
  auto content = read_small_file(folder / file);
  if (!content) return std::nullopt;
  // Kernel value files end in a line feed, which the strict parser would reject.
  std::string_view trimmed = ::base::trim_white_space(*content);
  return parse_unsigned(trimmed);
}

std::vector<DrmCard> drm_cards(const fs::path& drm_folder) {
  std::vector<DrmCard> cards;
  std::error_code error;
  // The error_code forms don't throw for a missing or unreadable folder; the list just stays empty
  // or ends early.
  fs::directory_iterator it(drm_folder, error), end;
  for (; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("card")) continue;
    std::string_view digits = std::string_view(name).substr(4);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Connector entries such as "card0-HDMI-A-1" share the folder and the prefix; the digits test
    // drops them.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::uint32_t number = 0;
    auto [stop, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (failed != std::errc() || stop != digits.data() + digits.size()) continue;
    cards.push_back({number, it->path()});
  }
  // Directory order is unspecified, and sorting by number puts card2 before card10, which sorting
  // by name would not.
  std::sort(cards.begin(), cards.end(), [](const DrmCard& a, const DrmCard& b) { return a.number < b.number; });
  return cards;
}

std::vector<GpuReading> drm_card_reading(const std::vector<DrmCard>& cards) {
  std::vector<GpuReading> readings;
  for (const DrmCard& card : cards) {
    fs::path device = card.path / "device";
    auto busy_text = read_small_file(device / "gpu_busy_percent");
    // The busy figure decides whether a card is reported at all. Name and memory are optional and
    // stay empty when their files are missing or unreadable.
    if (!busy_text) continue;
    auto busy = parse_float(::base::trim_white_space(*busy_text));
    if (!busy || !std::isfinite(*busy)) continue;
    GpuReading reading;
    reading.busy = clamp_percent(*busy);
    if (auto name = read_small_file(device / "product_name")) {
      std::string_view trimmed = ::base::trim_white_space(*name);
      if (!trimmed.empty()) reading.name = std::string(trimmed);
    }
    reading.vram_used = read_sysfs_u64(device, "mem_info_vram_used");
    reading.vram_total = read_sysfs_u64(device, "mem_info_vram_total");
    readings.push_back(std::move(reading));
  }
  return readings;
}

// Expects the columns busy percent, memory used, memory total and name. A line whose first field
// isn't a finite number, such as a heading, is skipped without affecting the others.
std::vector<GpuReading> nvidia_smi_rows(std::string_view output) {
  std::vector<GpuReading> rows;
  for_each_line(output, [&](std::string_view line) {
    // At most four fields: a card name may itself hold commas.
    std::vector<std::string_view> fields;
    while (fields.size() < 3) {
      std::size_t comma = line.find(',');
      if (comma == std::string_view::npos) break;
      fields.push_back(line.substr(0, comma));
      line.remove_prefix(comma + 1);
    }
    // The remainder is added even when no comma was found, so fields[0] exists for an empty line
    // too. After three splits it is the whole name, commas included.
    fields.push_back(line);
    for (auto& field : fields) field = ::base::trim_white_space(field);
    auto busy = parse_float(fields[0]);
    if (!busy || !std::isfinite(*busy)) return;
    GpuReading reading;
    reading.busy = clamp_percent(*busy);
    auto mebibytes = [&](std::size_t index) -> std::optional<std::uint64_t> {
      if (index >= fields.size()) return std::nullopt;
      auto value = parse_float(fields[index]);
      if (!value || !std::isfinite(*value) || *value < 0.0) return std::nullopt;
      // Memory arrives in MiB: 2048 becomes 2147483648 bytes.
      return saturating_u64(*value * 1048576.0);
    };
    reading.vram_used = mebibytes(1);
    reading.vram_total = mebibytes(2);
    if (fields.size() >= 4 && !fields[3].empty()) reading.name = std::string(fields[3]);
    rows.push_back(std::move(reading));
  });
  return rows;
}

std::vector<std::string> kept_block_devices(const fs::path& sys_block) {
  // Device-mapper and md devices sit on top of other disks, so counting them would count the same
  // traffic twice. The match is on the start of the name, so "dm-" covers dm-0 and dm-12.
  static constexpr std::string_view virtual_prefixes[] = {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd"};
  std::vector<std::string> kept;
  std::error_code error;
  fs::directory_iterator it(sys_block, error), end;
  for (; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    bool is_virtual = std::any_of(std::begin(virtual_prefixes), std::end(virtual_prefixes),
                                  [&](std::string_view p) { return name.starts_with(p); });
    if (!is_virtual) kept.push_back(std::move(name));
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

std::vector<CounterRow> diskstats_rows(std::string_view text, const std::vector<std::string>& watched) {
  std::vector<CounterRow> rows;
  if (watched.empty()) return rows;
  // Beyond this many sectors the byte count no longer fits 64 bits.
  constexpr std::uint64_t max_sectors = (std::uint64_t{1} << 55) - 1;
  auto bytes = [](std::uint64_t sectors) {
    // The kernel counts in units of 512 bytes whatever the disk's own sector size: 2048 sectors
    // are 1048576 bytes. Larger counts saturate where the product would wrap around.
    return sectors > max_sectors ? std::numeric_limits<std::uint64_t>::max() : sectors * 512;
  };
  for_each_line(text, [&](std::string_view line) {
    auto fields = split_fields(line);
    // The highest index used below is 9, for sectors written; index 5 holds sectors read and index
    // 2 the device name.
    if (fields.size() < 10) return;
    // An exact match keeps partitions out: watching "sda" doesn't also add "sda1", whose traffic
    // is already part of the disk's.
    if (std::find(watched.begin(), watched.end(), fields[2]) == watched.end()) return;
    auto read = parse_unsigned(fields[5]);
    auto written = parse_unsigned(fields[9]);
    if (!read || !written) return;
    // The name is copied because the fields are views into the text passed in.
    rows.push_back({std::string(fields[2]), bytes(*read), bytes(*written)});
  });
  return rows;
}

// Tests a name against two lists with different strictness. The short family names must stand
// alone or be followed by a digit or separator, while the longer list matches any name that begins
// with an entry.
bool net_interface_counts(std::string_view name) {
  static constexpr std::string_view families[] = {
      "lo", "utun", "tun", "tap", "wg", "ipsec", "gif", "stf", "awdl", "llw",
      "bridge", "ap", "anpi", "pktap", "iptap", "XHC", "p2p", "ppp", "ham"};
  static constexpr std::string_view prefixes[] = {
      "docker", "br-", "zt", "veth", "virbr", "vmnet", "vboxnet", "tailscale", "cali",
      "flannel", "cni", "kube", "lxc", "lxd", "podman", "vnet", "nordlynx", "proton"};
  if (name.empty()) return false;
  for (std::string_view family : families) {
    if (!name.starts_with(family)) continue;
    // "tun0" and "wg-home" are excluded, but "tunnel" passes this test because an "n" follows the
    // family name. The length comparison comes first so that the index stays inside the name.
    if (name.size() == family.size() || is_suffix_separator(name[family.size()])) return false;
  }
  for (std::string_view prefix : prefixes)
    if (name.starts_with(prefix)) return false;
  return true;
}

std::vector<CounterRow> net_interface_filter(
    const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>& interfaces) {
  std::vector<CounterRow> rows;
  // The map supplies unique names in sorted order, so the rows come out that way, with both totals
  // passed on unchanged.
  for (const auto& [name, totals] : interfaces)
    if (net_interface_counts(name)) rows.push_back({name, totals.first, totals.second});
  return rows;
}

}  // namespace tolvane::metrics
