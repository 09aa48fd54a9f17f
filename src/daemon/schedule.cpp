// schedule.jsonl on disk: lines appended whole, entries added and listed,
// and the log read back at start.
#include "daemon/schedule.hpp"

#include "base/file_read.hpp"
#include "base/log.hpp"
#include "daemon/chat_log.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <set>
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

}  // namespace

std::expected<void, std::error_code> schedule_log_append(const std::filesystem::path& path, const LogEntry& entry) {
  const std::string line = log_entry_line(entry) + "\n";
  // Whoever could plant a link here could schedule an unattended command.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // One write, so a line reaches the file whole or, on a full disk, cut
  // short at its end, where the reader skips it.
  const ssize_t written = ::write(fd, line.data(), line.size());
  const int write_error = errno;
  const int closed = ::close(fd);
  if (written < 0) return std::unexpected(std::error_code(write_error, std::generic_category()));
  if (static_cast<std::size_t>(written) != line.size()) return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
  if (closed != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

std::expected<ScheduleEntry, std::error_code> schedule_add(ScheduleStore& store, UtcTime at,
                                                           std::optional<std::string> note, ScheduleKind kind,
                                                           std::optional<Recurrence> recurrence, bool by_operator,
                                                           UtcTime now) {
  ScheduleEntry entry;
  entry.id = *Uuid::parse(new_uuid_v4());
  entry.at = at;
  entry.created_at = now;
  entry.note = std::move(note);
  entry.kind = std::move(kind);
  entry.recurrence = recurrence;
  entry.by_operator = by_operator;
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

std::shared_ptr<ScheduleStore> schedule_load(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    logger.warn("daemon: schedule open failed (no scheduled actions): {}", error.message());
    return nullptr;
  }
  auto store = std::make_shared<ScheduleStore>();
  store->path = folder / "schedule.jsonl";
  std::string text;
  if (auto read = read_file_nonblocking(store->path)) {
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
  // Retirements first, so a "fired" line before its "add" still counts.
  std::vector<ScheduleEntry> added;
  std::set<std::array<std::uint8_t, 16>> retired;
  for (std::string_view line : schedule_lines(text)) {
    auto entry = log_entry_from_str(line);
    if (!entry) {
      schedule_logger.warn("daemon schedule :: malformed log line: {}", entry.error());
      continue;
    }
    if (const auto* cancel = std::get_if<LogEntry::Cancel>(&entry->value)) retired.insert(cancel->id.bytes);
    else if (const auto* fired = std::get_if<LogEntry::Fired>(&entry->value)) retired.insert(fired->id.bytes);
    else added.push_back(std::move(std::get<LogEntry::Add>(entry->value).entry));
  }
  for (ScheduleEntry& entry : added)
    if (!retired.contains(entry.id.bytes)) store->pending.push_back(std::move(entry));
  schedule_logger.info("daemon schedule :: loaded {} pending entries", store->pending.size());
  return store;
}

}  // namespace tolvane::daemon
