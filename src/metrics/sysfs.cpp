// The Linux reader of the meters. It holds no file open between samples.
#include "metrics/sysfs.hpp"

#include "metrics/fold.hpp"
#include "metrics/kernel_text.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

extern char** environ;

namespace tolvane::metrics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Kernel text files the sampler reads are small; a bound keeps a broken
// or hostile fixture from costing memory.
constexpr std::size_t max_kernel_file = 4 * 1024 * 1024;
// nvidia-smi prints one short line per card.
constexpr std::size_t max_tool_output = 256 * 1024;
constexpr auto filesystem_refresh = 5s;

// Reads in chunks up to the end, as procfs files report a size of 0. The last, short chunk sets
// the fail bit, which is why gcount is checked too. A file over the bound gives nothing rather
// than a cut text.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[8192];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > max_kernel_file) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return text;
}

// Joining a path with an absolute one would drop the root, so the leading slashes go first: root
// "/tmp/x" with "/proc/stat" gives "/tmp/x/proc/stat".
fs::path under(const fs::path& root, std::string_view absolute) {
  std::string_view relative = absolute;
  while (relative.starts_with('/')) relative.remove_prefix(1);
  return root / relative;
}

// /proc/mounts writes space, tab, new line and backslash as octal escapes.
std::string unescape_mount(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 1, text.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      // For "\040" this is 0*64 + 4*8 + 0 = 32, a space; the loop then moves past all four
      // characters. A backslash without three octal digits after it is copied as it stands.
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Resolves the link in /sys/class/block to the real device folder, then takes the first readable
// `removable` flag, from the device itself or from its parent. Names with a further slash, such as
// "/dev/mapper/x", and sources that are not device paths count as not removable.
bool removable_device(const fs::path& root, std::string_view device) {
  if (!device.starts_with("/dev/")) return false;
  std::string name(device.substr(5));
  if (name.empty() || name.find('/') != std::string::npos) return false;
  std::error_code error;
  fs::path entry = fs::canonical(under(root, "/sys/class/block") / name, error);
  if (error) return false;
  // A partition's flag sits in its disk's folder, one level up.
  for (const fs::path& folder : {entry, entry.parent_path()}) {
    if (auto flag = read_sysfs_u64(folder, "removable")) return *flag == 1;
  }
  return false;
}

std::optional<FilesystemSpace> statvfs_space(const fs::path& path) {
  struct statvfs info{};
  if (statvfs(path.c_str(), &info) != 0) return std::nullopt;
  // Block counts are in units of f_frsize; f_bsize stands in when that is 0.
  unsigned long long block = info.f_frsize ? info.f_frsize : info.f_bsize;
  // Saturates at the largest 64-bit value instead of wrapping. The division tests for overflow
  // before multiplying, and b == 0 skips it.
  auto times = [](unsigned long long a, unsigned long long b) {
    return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                       : static_cast<std::uint64_t>(a * b);
  };
  return FilesystemSpace{times(info.f_blocks, block), times(info.f_bavail, block)};
}

}  // namespace

SysfsSources system_sources() {
  SysfsSources sources;
  if (const char* path = std::getenv("PATH")) sources.search_path = std::string(path);
  return sources;
}

// Takes the first match in search order. Empty and relative entries are passed over, since they
// would make the result depend on the current directory. At the last entry `colon` is npos, so
// substr takes the rest and the loop ends after it.
std::optional<fs::path> find_nvidia_smi(std::string_view search_path) {
  while (true) {
    std::size_t colon = search_path.find(':');
    std::string_view dir = search_path.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(dir) / "nvidia-smi";
      std::error_code error;
      if (fs::is_regular_file(candidate, error)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

// Runs the tool with its standard output on a pipe and returns the text only after a complete,
// successful run. The calling thread is held up meanwhile, for about `deadline` at the longest
// unless reaping a killed child takes more.
std::optional<std::string> run_nvidia_smi(const fs::path& tool, std::chrono::milliseconds deadline) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both pipe ends are close-on-exec, but the copy made on descriptor 1 is not, so the tool keeps
  // its output and no other end of the pipe.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that the kill at the deadline reaches
  // anything it started; default signals, as every child of ours gets.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  // The values set above take effect only with their flags given here.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::string program = tool.string();
  std::string query = "--query-gpu=utilization.gpu,memory.used,memory.total,name";
  std::string format = "--format=csv,noheader,nounits";
  char* argv[] = {program.data(), query.data(), format.data(), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent must give up its write end, or the read below would never see the end of the
  // output.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return std::nullopt;
  }

  // Read while it runs, so a tool with much to say never blocks on a full
  // pipe; poll for its exit every 20 ms until the deadline.
  const auto until = SteadyClock::now() + deadline;
  std::string output;
  bool pipe_open = true, too_long = false;
  std::optional<int> status;
  while (true) {
    if (!status) {
      int raw = 0;
      if (waitpid(pid, &raw, WNOHANG) == pid) status = raw;
    }
    // Both are needed: the tool can exit with text still in the pipe, and it can close its output
    // before its exit status is known.
    if (status && !pipe_open) break;
    // Rounded up so that a last 0.4 ms counts as 1 ms and is still waited for, not taken as
    // expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now());
    if (left <= 0ms) break;
    if (pipe_open) {
      pollfd p{pipe_fds[0], POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 20)));
      if (ready > 0) {
        char buffer[4096];
        ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
        if (got > 0) {
          // Past the bound the text is dropped but still drained, so the tool can finish; the flag
          // then rejects the whole run.
          if (output.size() + static_cast<std::size_t>(got) > max_tool_output) too_long = true;
          else output.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          pipe_open = false;
        }
      }
    } else {
      // A closed pipe would make poll return at once, so waiting for the exit alone needs a sleep.
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, 20ms));
    }
  }
  close(pipe_fds[0]);
  if (!status) {
    // The child leads its own group, so -pid names that group. It has not been reaped yet, so its
    // number cannot have passed to another process; the blocking waitpid then keeps it from
    // staying a zombie.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  if (!pipe_open && status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 && !too_long &&
      ::base::is_valid_utf8(output))
    return output;
  return std::nullopt;
}

SysfsSampler::SysfsSampler(SysfsSources sources) : sources_(std::move(sources)) {
  if (!sources_.space_of) sources_.space_of = statvfs_space;
  // Looked up once, so a tool installed later is found only by a new sampler. Without a search
  // path the tool is not used.
  if (sources_.search_path) nvidia_smi_ = find_nvidia_smi(*sources_.search_path);
}

// The kernel's counters grow from boot, so a load is the difference between two calls. The first
// call only stores its counters and leaves cpu_per_core absent. An early return keeps the older
// counters for the next call to compare with.
void SysfsSampler::read_cpu(MetricsReading& out) {
  auto text = read_text(under(sources_.root, "/proc/stat"));
  if (!text) return;  // stale: the next readable sample averages over the gap
  CpuTimes overall;
  bool have_overall = false;
  std::vector<std::pair<std::string, CpuTimes>> cores;
  for_each_line(*text, [&](std::string_view line) {
    if (!line.starts_with("cpu")) return;
    auto fields = split_fields(line);
    if (fields.size() < 5) return;
    CpuTimes times;
    // user nice system idle iowait irq softirq steal; guest time is
    // already counted in user and nice.
    for (std::size_t k = 1; k < fields.size() && k <= 8; ++k) {
      auto value = parse_unsigned(fields[k]).value_or(0);
      times.total += value;
      // Fields 4 and 5, idle and iowait, count in the total but not as busy. If the total grows by
      // 200 and these two by 150, busy grows by 50 and the load is 25 percent.
      if (k != 4 && k != 5) times.busy += value;
    }
    if (fields[0] == "cpu") {
      overall = times;
      have_overall = true;
    } else {
      cores.emplace_back(std::string(fields[0]), times);
    }
  });
  if (!have_overall) return;
  auto percent = [](const CpuTimes& now, const CpuTimes& before) {
    // Guards the unsigned subtraction and the division: counters that stood still or went back
    // give 0.
    if (now.total <= before.total) return 0.0f;
    double busy = now.busy >= before.busy ? static_cast<double>(now.busy - before.busy) : 0.0;
    return static_cast<float>(std::clamp(busy / static_cast<double>(now.total - before.total) * 100.0, 0.0, 100.0));
  };
  if (cpu_primed_) {
    std::vector<float> per_core;
    for (const auto& [name, times] : cores) {
      auto before = previous_cores_.find(name);
      // A core that was not there last time has nothing to compare with and shows 0.
      per_core.push_back(before == previous_cores_.end() ? 0.0f : percent(times, before->second));
    }
    out.cpu_per_core = std::move(per_core);
    out.cpu_overall = percent(overall, previous_overall_);
  }
  previous_overall_ = overall;
  // Rebuilt each time, so a core that went offline does not leave old counters behind.
  previous_cores_.clear();
  for (auto& [name, times] : cores) previous_cores_[name] = times;
  cpu_primed_ = true;
}

// A DRM reading wins, and the tool is then not run at all. Otherwise the tool runs at most once
// per nvidia_interval_; calls in between answer GpuUnchanged.
GpuSample SysfsSampler::read_gpu(SteadyClock::time_point now) {
  auto cards = drm_card_reading(drm_cards(under(sources_.root, "/sys/class/drm")));
  if (!cards.empty()) return cards;
  if (!nvidia_smi_) return GpuUnreadable{std::string(gpu_unreadable_text)};
  if (last_nvidia_run_) {
    auto since = now - *last_nvidia_run_;
    if (since < SteadyClock::duration::zero()) since = SteadyClock::duration::zero();
    if (since < nvidia_interval_) return GpuUnchanged{};
  }
  // Stored before the run, so a failing or slow tool is also held to the interval.
  last_nvidia_run_ = now;
  auto output = run_nvidia_smi(*nvidia_smi_, sources_.tool_deadline);
  if (!output) return GpuUnreadable{std::string(gpu_unreadable_text)};
  auto rows = nvidia_smi_rows(*output);
  if (rows.empty()) return GpuUnreadable{std::string(gpu_unreadable_text)};
  return rows;
}

MetricsReading SysfsSampler::sample(SteadyClock::time_point now) {
  MetricsReading out;
  const fs::path& root = sources_.root;

  // 1. Load averages.
  out.load.fill(std::numeric_limits<float>::quiet_NaN());
  if (auto text = read_text(under(root, "/proc/loadavg"))) {
    auto fields = split_fields(*text);
    for (std::size_t k = 0; k < 3 && k < fields.size(); ++k) {
      char* end = nullptr;
      std::string field(fields[k]);
      float value = std::strtof(field.c_str(), &end);
      // Only a field that parses to its end counts; the others stay NaN.
      if (end && *end == '\0') out.load[k] = value;
    }
  }

  // 2. CPU.
  read_cpu(out);

  // 3. Memory.
  if (auto text = read_text(under(root, "/proc/meminfo"))) {
    // The keys are views into `text`, so the map must not outlive it.
    std::map<std::string_view, std::uint64_t> kib;
    for_each_line(*text, [&](std::string_view line) {
      auto fields = split_fields(line);
      if (fields.size() < 2 || !fields[0].ends_with(':')) return;
      if (auto value = parse_unsigned(fields[1])) kib[fields[0].substr(0, fields[0].size() - 1)] = *value;
    });
    // Turns KiB into bytes, saturating on overflow. A missing key gives 0, so without MemTotal the
    // memory reading stays absent.
    auto bytes = [&](std::string_view key) -> std::uint64_t {
      auto it = kib.find(key);
      if (it == kib.end()) return 0;
      return it->second > std::numeric_limits<std::uint64_t>::max() / 1024 ? std::numeric_limits<std::uint64_t>::max()
                                                                            : it->second * 1024;
    };
    std::uint64_t total = bytes("MemTotal"), available = bytes("MemAvailable");
    std::uint64_t swap_total = bytes("SwapTotal"), swap_free = bytes("SwapFree");
    if (total != 0) {
      // With 16000 KiB in total and 4000 available, used is 12000 KiB, or 12288000 bytes. The min
      // keeps the subtraction from wrapping if the free figure exceeds the total.
      out.memory = MemoryReading{total - std::min(available, total), total,
                                 swap_total - std::min(swap_free, swap_total), swap_total};
    }
  }

  // 4. Filesystems, at most every 5 s.
  bool refresh = !last_filesystem_refresh_;
  if (last_filesystem_refresh_ && now >= *last_filesystem_refresh_)
    refresh = now - *last_filesystem_refresh_ >= filesystem_refresh;
  if (refresh) {
    // Stored before reading, so an unreadable mount table yields an empty list and is tried again
    // after the full period.
    last_filesystem_refresh_ = now;
    std::vector<FilesystemInfo> list;
    list.reserve(2);
    if (auto text = read_text(under(root, "/proc/mounts"))) {
      for_each_line(*text, [&](std::string_view line) {
        auto fields = split_fields(line);
        if (fields.size() < 3) return;
        FilesystemInfo info;
        // Unescaping has to follow the split, or a space inside a mount point would break the line
        // into wrong fields.
        info.device = ::base::utf8_lossy(unescape_mount(fields[0]));
        info.mount_point = ::base::utf8_lossy(unescape_mount(fields[1]));
        info.fs_type = ::base::utf8_lossy(unescape_mount(fields[2]));
        // Only filesystems the meters may show are asked for their space: a
        // hung network share or a pseudo filesystem never stalls a sample.
        if (filesystem_worth_showing(info.fs_type, info.mount_point)) {
          if (auto space = sources_.space_of(under(root, info.mount_point))) {
            info.total = space->total;
            info.available = space->available;
          }
          info.removable = removable_device(root, info.device);
        }
        list.push_back(std::move(info));
      });
    }
    out.filesystems = std::move(list);
  }

  // 5. Disk activity.
  if (auto text = read_text(under(root, "/proc/diskstats")))
    out.disk_io = diskstats_rows(*text, kept_block_devices(under(root, "/sys/block")));

  // 6. Network.
  {
    // The map sorts by name, and the filter keeps that order.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> interfaces;
    std::error_code error;
    fs::path net = under(root, "/sys/class/net");
    fs::directory_iterator it(net, error), end;
    // An error ends the walk but keeps the interfaces found so far; one that lacks either counter
    // is skipped.
    for (; !error && it != end; it.increment(error)) {
      fs::path statistics = it->path() / "statistics";
      auto received = read_sysfs_u64(statistics, "rx_bytes");
      auto sent = read_sysfs_u64(statistics, "tx_bytes");
      if (!received || !sent) continue;
      interfaces[::base::utf8_lossy(it->path().filename().string())] = {*received, *sent};
    }
    out.network = net_interface_filter(interfaces);
  }

  // 7–8. Graphics cards.
  out.gpu = read_gpu(now);

  // 9. The program's own cost.
  rusage usage{};
  // The cost is filled only when both the CPU time and the resident size are known.
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    long page = sysconf(_SC_PAGESIZE);
    std::uint64_t page_size = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
    if (auto text = read_text(under(root, "/proc/self/statm"))) {
      auto fields = split_fields(*text);
      std::optional<std::uint64_t> pages;
      // The second field of statm is the resident size in pages: 2560 pages of 4096 bytes make
      // 10485760 bytes.
      if (fields.size() >= 2) pages = parse_unsigned(::base::trim_white_space(fields[1]));
      if (pages) {
        double cpu = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6 +
                     static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
        std::uint64_t resident = *pages > std::numeric_limits<std::uint64_t>::max() / page_size
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : *pages * page_size;
        out.self_cost = SelfCost{cpu, resident};
      }
    }
  }
  return out;
}

}  // namespace tolvane::metrics
