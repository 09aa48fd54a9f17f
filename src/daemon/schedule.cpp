// schedule.jsonl on disk: lines appended whole, entries added and listed,
// and the log read back at start.
#include "daemon/schedule.hpp"

#include "base/file_read.hpp"
#include "base/log.hpp"
#include "daemon/chat_log.hpp"

#include <base/append_file.hpp>
#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <ctime>
#include <cstring>
#include <pthread.h>
#include <thread>
#include <unordered_set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tolvane::daemon {
namespace {

const log::Target logger{"tolvane::daemon"};
const log::Target schedule_logger{"tolvane::daemon::schedule"};

std::vector<std::string_view> schedule_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = ::base::trim_white_space(line);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// What the first reading keeps of a line.
struct LineRead {
  std::optional<std::string> error;  // the line does not read
  bool retires = false;              // a "cancel" or "fired" line, else an "add"
  bool unread = false;               // an "add" only looked at for its id
  std::array<std::uint8_t, 16> id{};
};

// The id of an "add" line as this program writes it, seen without reading
// the line: most added entries of a long log fired long ago, and a line
// whose id is retired is never pending whatever else it holds (were it
// malformed, it would not be pending either). Any other line is read.
std::optional<std::array<std::uint8_t, 16>> written_add_id(std::string_view line) {
  constexpr std::string_view head = R"({"op":"add","entry":{"id":")";
  constexpr std::size_t id_length = 36;
  if (!line.starts_with(head) || line.size() < head.size() + id_length + 1 || line[head.size() + id_length] != '"')
    return std::nullopt;
  auto id = Uuid::parse(line.substr(head.size(), id_length));
  if (!id) return std::nullopt;
  return id->bytes;
}

struct IdHash {
  std::size_t operator()(const std::array<std::uint8_t, 16>& id) const {
    std::uint64_t high = 0, low = 0;
    std::memcpy(&high, id.data(), 8);
    std::memcpy(&low, id.data() + 8, 8);
    return std::hash<std::uint64_t>{}(high ^ (low * 0x9e3779b97f4a7c15ULL));
  }
};

void read_some(std::span<const std::string_view> lines, std::span<LineRead> out) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto id = written_add_id(lines[i])) {
      out[i].unread = true;
      out[i].id = *id;
      continue;
    }
    auto entry = log_entry_from_str(lines[i]);
    if (!entry) {
      out[i].error = std::move(entry.error());
    } else if (const auto* cancel = std::get_if<LogEntry::Cancel>(&entry->value)) {
      out[i].retires = true;
      out[i].id = cancel->id.bytes;
    } else if (const auto* fired = std::get_if<LogEntry::Fired>(&entry->value)) {
      out[i].retires = true;
      out[i].id = fired->id.bytes;
    } else {
      out[i].id = std::get<LogEntry::Add>(entry->value).entry.id.bytes;
    }
  }
}

// Reads every line. The log only grows (a repetition every few seconds
// adds two lines per fire), so a long one is read in slices on a few
// threads at once; each slice's results land in their own lines' places.
std::vector<LineRead> read_lines(const std::vector<std::string_view>& lines) {
  // Below this a thread costs more than it saves.
  constexpr std::size_t lines_per_thread = 16'384;
  constexpr unsigned most_threads = 8;
  std::vector<LineRead> reads(lines.size());
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t slices = std::clamp<std::size_t>(lines.size() / lines_per_thread, 1, std::min(cores, most_threads));
  const std::size_t slice = (lines.size() + slices - 1) / slices;
  std::vector<std::thread> threads;
  for (std::size_t start = slice; start < lines.size(); start += slice) {
    const std::size_t count = std::min(slice, lines.size() - start);
    const std::span<const std::string_view> part(lines.data() + start, count);
    const std::span<LineRead> out(reads.data() + start, count);
    try {
      threads.emplace_back([part, out] {
        pthread_setname_np(pthread_self(), "schedule-load");
        read_some(part, out);
      });
    } catch (const std::system_error&) {
      read_some(part, out);  // no thread to spare: this one reads it
    }
  }
  read_some(std::span<const std::string_view>(lines.data(), std::min(slice, lines.size())),
            std::span<LineRead>(reads.data(), std::min(slice, lines.size())));
  for (std::thread& thread : threads) thread.join();
  return reads;
}

// Where the log's last write began when that write was a fire cut short.
// A pass writes an entry's "fired" line and its next repetition's "add" in
// one write, and a kill inside it (the kernel stops a write between pages
// of the file on a fatal signal) can keep the "fired" line whole and cut
// the "add", which would end the repetition for good. Such a write is the
// log's last, and its "fired" line the last whole line, for an entry that
// was pending until then and would have repeated at that time: nothing
// else leaves that tail, since a fire without a repetition writes its
// "fired" line alone.
// Where `needle` first stands in `text` from `from` on; a long log is
// searched by skipping, not line by line.
std::size_t find_in(std::string_view text, std::string_view needle, std::size_t from = 0) {
  if (from > text.size()) return std::string_view::npos;
  const auto found = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                                 std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
  return found == text.end() ? std::string_view::npos : static_cast<std::size_t>(found - text.begin());
}

std::optional<std::size_t> cut_fire_start(std::string_view text) {
  // The last whole line: blank lines and a cut tail do not count.
  std::size_t end = text.rfind('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  std::string_view last;
  for (;;) {
    const std::size_t before = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    start = before == std::string_view::npos ? 0 : before + 1;
    last = ::base::trim_white_space(text.substr(start, end - start));
    if (!last.empty() || start == 0) break;
    end = start - 1;
  }
  auto entry = log_entry_from_str(last);
  if (!entry) return std::nullopt;
  const auto* fired = std::get_if<LogEntry::Fired>(&entry->value);
  if (!fired) return std::nullopt;
  const std::string id = fired->id.text();
  const std::size_t line_at = static_cast<std::size_t>(last.data() - text.data());
  // Pending until this fire: retired by no other line.
  for (const char* op : {"fired", "cancel"}) {
    const std::string retire = fmt::format(R"({{"op":"{}","id":"{}")", op, id);
    for (std::size_t found = find_in(text, retire); found != std::string_view::npos;
         found = find_in(text, retire, found + 1))
      if (found != line_at) return std::nullopt;
  }
  const std::size_t add = find_in(text, R"({"op":"add","entry":{"id":")" + id + '"');
  if (add == std::string_view::npos) return std::nullopt;
  const std::size_t add_end = text.find('\n', add);
  auto added = log_entry_from_str(text.substr(add, (add_end == std::string_view::npos ? text.size() : add_end) - add));
  if (!added || !std::holds_alternative<LogEntry::Add>(added->value)) return std::nullopt;
  if (!schedule_repeats_at(std::get<LogEntry::Add>(added->value).entry, fired->at)) return std::nullopt;
  return start;
}

// Takes the cut write back, so its entry is due again and the next pass
// fires it and writes both lines.
bool take_back(const std::filesystem::path& path, std::size_t length) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool cut = ::ftruncate(fd, static_cast<off_t>(length)) == 0;
  return ::close(fd) == 0 && cut;
}

}  // namespace

std::expected<void, std::error_code> schedule_log_append(const std::filesystem::path& path, const LogEntry& entry) {
  return schedule_log_append_all(path, std::span<const LogEntry>(&entry, 1));
}

std::expected<void, std::error_code> schedule_log_append_all(const std::filesystem::path& path,
                                                             std::span<const LogEntry> entries) {
  std::string lines;
  for (const LogEntry& entry : entries) lines += log_entry_line(entry) + "\n";
  // Refusing a link matters: whoever could plant one here could schedule
  // an unattended command.
  if (auto appended = ::base::append_lines(path, lines, 0600); !appended)
    return std::unexpected(appended.error().code);
  return {};
}

std::optional<UtcTime> next_fire_time(UtcTime at, std::uint64_t interval_secs, UtcTime now) {
  constexpr std::int64_t ns_per_second = 1'000'000'000;
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t seconds = interval_secs == 0 ? 1 : interval_secs;
  if (seconds > static_cast<std::uint64_t>(most / ns_per_second)) return std::nullopt;
  const auto interval = static_cast<__int128>(seconds) * ns_per_second;
  const __int128 from = at.time_since_epoch().count();
  const __int128 elapsed = static_cast<__int128>(now.time_since_epoch().count()) - from;
  const __int128 steps = elapsed < 0 ? 1 : elapsed / interval + 1;
  const __int128 next = from + steps * interval;
  if (next > most) return std::nullopt;
  return UtcTime(std::chrono::nanoseconds(static_cast<std::int64_t>(next)));
}

std::optional<UtcTime> schedule_repeats_at(const ScheduleEntry& entry, UtcTime now) {
  if (!entry.recurrence) return std::nullopt;
  const Recurrence& recurrence = *entry.recurrence;
  const std::optional<UtcTime> next = next_fire_time(entry.at, recurrence.interval_secs, now);
  if (!next || (recurrence.until && *next > *recurrence.until) ||
      (recurrence.runs_remaining && *recurrence.runs_remaining < 2))
    return std::nullopt;
  return next;
}

ScheduleEntry schedule_entry_new(UtcTime at, std::optional<std::string> note, ScheduleKind kind,
                                 std::optional<Recurrence> recurrence, bool by_operator, UtcTime now) {
  ScheduleEntry entry;
  entry.id = *Uuid::parse(new_uuid_v4());
  entry.at = at;
  entry.created_at = now;
  entry.note = std::move(note);
  entry.kind = std::move(kind);
  entry.recurrence = recurrence;
  entry.by_operator = by_operator;
  return entry;
}

std::expected<ScheduleEntry, std::error_code> schedule_add(ScheduleStore& store, UtcTime at,
                                                           std::optional<std::string> note, ScheduleKind kind,
                                                           std::optional<Recurrence> recurrence, bool by_operator,
                                                           UtcTime now) {
  ScheduleEntry entry = schedule_entry_new(at, std::move(note), std::move(kind), recurrence, by_operator, now);
  std::lock_guard lock(store.mutex);
  if (auto appended = schedule_log_append(store.path, LogEntry{LogEntry::Add{entry}}); !appended)
    return std::unexpected(appended.error());
  store.pending.push_back(entry);
  return entry;
}

std::vector<ScheduleEntry> schedule_list(ScheduleStore& store) {
  std::vector<ScheduleEntry> entries;
  {
    std::lock_guard lock(store.mutex);
    entries = store.pending;
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ScheduleEntry& a, const ScheduleEntry& b) { return a.at < b.at; });
  return entries;
}

std::string schedule_local_time(UtcTime at, bool with_date) {
  const std::time_t seconds = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count());
  std::tm local{};
  if (!::localtime_r(&seconds, &local)) return rfc3339_utc(at);
  const long offset = local.tm_gmtoff < 0 ? -local.tm_gmtoff : local.tm_gmtoff;
  const std::string zone =
      fmt::format("{}{:02}:{:02}", local.tm_gmtoff < 0 ? '-' : '+', offset / 3600, offset % 3600 / 60);
  if (!with_date) return fmt::format("{:02}:{:02} {}", local.tm_hour, local.tm_min, zone);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} {}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, zone);
}

std::string schedule_kind_text(const ScheduleKind& kind) {
  if (const auto* reminder = std::get_if<ScheduleKind::Reminder>(&kind.value)) return "reminder: " + reminder->body;
  if (const auto* prompt = std::get_if<ScheduleKind::Prompt>(&kind.value)) return "prompt: " + prompt->body;
  return "tool: " + std::get<ScheduleKind::Tool>(kind.value).label;
}

std::string schedule_listing_text(const std::vector<ScheduleEntry>& entries) {
  if (entries.empty()) return "(no scheduled entries)";
  std::string text;
  for (const ScheduleEntry& entry : entries) {
    if (!text.empty()) text += '\n';
    text += fmt::format("- [{}] {}{} (id={})", schedule_local_time(entry.at), schedule_kind_text(entry.kind),
                        entry.note ? " — " + *entry.note : std::string(), entry.id.text());
  }
  return text;
}

std::expected<void, std::error_code> companion_folder_create(const std::filesystem::path& folder) {
  std::error_code error;
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    std::filesystem::create_directories(folder.parent_path(), error);
    if (error) return std::unexpected(error);
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!std::filesystem::is_directory(folder, error))
    return std::unexpected(error ? error : std::make_error_code(std::errc::not_a_directory));
  return {};
}

std::shared_ptr<ScheduleStore> schedule_load(const std::filesystem::path& folder) {
  if (auto made = companion_folder_create(folder); !made) {
    logger.warn("daemon: schedule open failed (no scheduled actions): {}", made.error().message());
    return nullptr;
  }
  auto store = std::make_shared<ScheduleStore>();
  store->path = folder / "schedule.jsonl";
  std::string text;
  if (auto read = read_file_nonblocking(store->path, FinalLink::Refuse)) {
    text = std::move(*read);
  } else if (read.error() != ENOENT) {
    logger.warn("daemon: schedule open failed (no scheduled actions): {}",
                std::error_code(read.error(), std::generic_category()).message());
    return nullptr;
  }
  if (!::base::is_valid_utf8(text)) {
    logger.warn("daemon: schedule open failed (no scheduled actions): {}",
                fmt::format("{} is not valid UTF-8 text", store->path.string()));
    return nullptr;
  }
  if (const std::optional<std::size_t> start = cut_fire_start(text)) {
    const std::string_view fired = ::base::trim_white_space(std::string_view(text).substr(*start));
    schedule_logger.warn("daemon schedule :: a fire cut short is due again: {}", fired.substr(0, fired.find('\n')));
    // Were the file left as it is, a later write after this line would
    // make the fire final; in memory it is taken back all the same.
    if (!take_back(store->path, *start))
      schedule_logger.warn("daemon schedule :: could not take back the cut fire: {}",
                           std::error_code(errno, std::generic_category()).message());
    text.resize(*start);
  }
  // Retirements first, so a "fired" line before its "add" still counts.
  // Only ids are kept of the first reading: a long log is mostly entries
  // fired long ago, and the few still pending are read whole afterwards.
  const std::vector<std::string_view> lines = schedule_lines(text);
  const std::vector<LineRead> reads = read_lines(lines);
  std::unordered_set<std::array<std::uint8_t, 16>, IdHash> retired;
  retired.reserve(static_cast<std::size_t>(
      std::count_if(reads.begin(), reads.end(), [](const LineRead& read) { return read.retires; })));
  for (const LineRead& read : reads) {
    if (read.error) schedule_logger.warn("daemon schedule :: malformed log line: {}", *read.error);
    else if (read.retires) retired.insert(read.id);
  }
  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (reads[i].error || reads[i].retires || retired.contains(reads[i].id)) continue;
    auto entry = log_entry_from_str(lines[i]);
    if (!entry) schedule_logger.warn("daemon schedule :: malformed log line: {}", entry.error());
    else store->pending.push_back(std::move(std::get<LogEntry::Add>(entry->value).entry));
  }
  schedule_logger.info("daemon schedule :: loaded {} pending entries", store->pending.size());
  return store;
}

}  // namespace tolvane::daemon
