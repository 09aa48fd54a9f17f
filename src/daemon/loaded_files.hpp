// What the companion has read: the latest contents of the files its
// read_file calls returned, which each turn's context shows the model.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::daemon {

// A file text longer than this is stored as its first bytes (cut back to a
// character's start) and the clip notice.
inline constexpr std::size_t loaded_file_clip_bytes = 16384;
inline constexpr std::string_view loaded_file_clip_notice = "\n… [clipped — re-read with read_file if you need more]";
// What the record keeps at most, so a turn's context stays small: the
// oldest entries go first.
inline constexpr std::size_t loaded_files_most_entries = 32;
inline constexpr std::size_t loaded_files_most_bytes = 65536;

struct LoadedFile {
  std::string path;     // the resolved path, as read
  std::string content;  // the whole text, or its head and the clip notice
  std::chrono::system_clock::time_point loaded_at;
  std::optional<std::filesystem::file_time_type> modified;  // when the file system gave one
  std::size_t bytes = 0;  // the length of `content` as stored
};

// One lock guards the map; paths are ordered component by component.
struct LoadedFiles {
  std::mutex mutex;
  std::map<std::filesystem::path, LoadedFile> files;
};

// Stores what was read of the file at `path` (the resolved path) under
// the record's lock: the text, clipped; `modified`, the file's time when it
// was read; `now` as its `loaded_at`. An entry of the same path is
// replaced; then the entries loaded earliest go (of equal times, the first
// in path order) until at most 32 stay and their contents add up to at
// most 65,536 bytes.
void loaded_files_record(LoadedFiles& loaded, const std::filesystem::path& path, std::string_view text,
                         std::optional<std::filesystem::file_time_type> modified,
                         std::chrono::system_clock::time_point now);

// Drops, under the lock, every entry whose file has changed since it was
// read: its recorded time differs from the file's now, or the file no
// longer gives one. An entry recorded without a time stays.
void loaded_files_drop_stale(LoadedFiles& loaded);

// The entries as a turn's context shows them, in path order, under the
// lock: each as "\n=== {path} ===\n" and its contents, ending in a line
// feed.
std::string loaded_files_text(LoadedFiles& loaded);

}  // namespace tolvane::daemon
