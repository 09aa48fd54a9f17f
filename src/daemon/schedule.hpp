// The companion's schedule as kept in schedule.jsonl: one JSON line per
// event, tagged by "op" ("add" carries a whole entry with its "id";
// "cancel" and "fired" name one). At start the pending entries are those
// added and never cancelled or fired, in file order.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::daemon {

enum class ScheduleOp { Add, Cancel, Fired };

struct ScheduleLogEntry {
  ScheduleOp op = ScheduleOp::Add;
  std::string id;
  nlohmann::json entry;  // the whole line of an "add"; what runs it is the main loop's
};

// One line: exactly one JSON object, nested at most as deep as the reader
// allows, nothing but white space after it.
std::expected<ScheduleLogEntry, std::string> schedule_line_read(std::string_view line);

struct ScheduleStore {
  std::filesystem::path path;
  std::mutex mutex;
  std::vector<ScheduleLogEntry> pending;  // file order
};

// Reads the folder's schedule.jsonl (missing counts as empty); none when
// the folder cannot be made or the file cannot be read, with a warning.
std::shared_ptr<ScheduleStore> schedule_load(const std::filesystem::path& folder);

}  // namespace tolvane::daemon
