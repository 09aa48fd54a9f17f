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

namespace tolvane::daemon {

struct LoadedFile {
  std::string path;     // the expanded path, as read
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

}  // namespace tolvane::daemon
