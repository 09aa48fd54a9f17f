// Reading the schedule back at start.
#include "daemon/schedule.hpp"

#include "base/file_read.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

#include <base/white_space.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <set>
#include <system_error>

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

std::expected<ScheduleLogEntry, std::string> schedule_line_read(std::string_view line) {
  auto value = json::read(line, {.refuse_duplicate_keys = true});
  if (!value) return std::unexpected(value.error().message);
  if (!value->is_object()) return std::unexpected(std::string("a schedule line is a JSON object"));
  auto op = value->find("op");
  if (op == value->end() || !op->is_string())
    return std::unexpected(std::string("missing field `op`"));
  ScheduleLogEntry entry;
  const std::string& name = op->get_ref<const std::string&>();
  if (name == "add") entry.op = ScheduleOp::Add;
  else if (name == "cancel") entry.op = ScheduleOp::Cancel;
  else if (name == "fired") entry.op = ScheduleOp::Fired;
  else return std::unexpected(fmt::format("unknown variant `{}`, expected one of `add`, `cancel`, `fired`", name));
  auto id = value->find("id");
  if (id == value->end() || !id->is_string()) return std::unexpected(std::string("missing field `id`"));
  entry.id = id->get<std::string>();
  if (entry.op == ScheduleOp::Add) entry.entry = std::move(*value);
  return entry;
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
  const std::vector<std::string_view> lines = schedule_lines(text);
  // Retirements first, so a "fired" line before its "add" still counts.
  std::set<std::string> retired;
  for (std::string_view line : lines) {
    auto entry = schedule_line_read(line);
    if (!entry) schedule_logger.warn("daemon schedule :: malformed log line: {}", entry.error());
    else if (entry->op != ScheduleOp::Add) retired.insert(entry->id);
  }
  for (std::string_view line : lines)
    if (auto entry = schedule_line_read(line); entry && entry->op == ScheduleOp::Add && !retired.contains(entry->id))
      store->pending.push_back(std::move(*entry));
  schedule_logger.info("daemon schedule :: loaded {} pending entries", store->pending.size());
  return store;
}

}  // namespace tolvane::daemon
