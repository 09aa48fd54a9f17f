// The companion's file-watching layer over inotify: recursive watches on
// folders (one watch per folder, new folders followed as they appear,
// symbolic links and ignored folders never entered), and the changes
// handed out as batches: all that arrived since the last batch, each path
// once, or an error when the kernel lost events or ran out of watches.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::daemon {

// The changed paths, in the order they first changed, or what went wrong.
using WatchBatch = std::expected<std::vector<std::filesystem::path>, std::string>;

enum class WatchWait {
  Batch,    // a batch was handed out
  Timeout,  // nothing in time, or woken by `wake`
  Closed,   // `close` was called
};

class FileWatch {
 public:
  // `ignored`: folder names never entered (a path with such a component
  // is still reported when it changes inside a watched folder). Fails
  // when the kernel gives no inotify instance.
  [[nodiscard]] static std::expected<std::unique_ptr<FileWatch>, std::string> open(std::vector<std::string> ignored);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Watches the folder and every folder below it. Fails when it is not a
  // folder or the kernel refuses its watch; a folder below that cannot be
  // watched is left out. Any thread.
  [[nodiscard]] std::expected<void, std::string> watch(const std::filesystem::path& root);
  // Undoes one `watch` of the folder: what lies below it stops being
  // watched unless another root (or the same one watched again) still
  // covers it. Any thread.
  void unwatch(const std::filesystem::path& root);
  // The roots watched now, in the order they were added.
  std::vector<std::filesystem::path> roots() const;

  // Waits up to `limit` (none: no limit) for changes and hands them out as
  // one batch. One thread at a time.
  WatchWait next_batch(WatchBatch& out, std::optional<std::chrono::milliseconds> limit);
  // Ends the current or next wait with Timeout. Any thread.
  void wake();
  // Every wait from now on ends with Closed. Any thread.
  void close();

 private:
  explicit FileWatch(int inotify, int wake, std::vector<std::string> ignored);
  void watch_tree(const std::filesystem::path& folder, std::vector<std::filesystem::path>* found);
  bool is_ignored(const std::filesystem::path& name) const;
  void read_events(std::vector<std::filesystem::path>& changed);

  const int inotify_;
  const int wake_;
  const std::vector<std::string> ignored_;
  // The waiting thread maps events to paths while the tile follower adds
  // and removes roots; both hold this while touching the maps below.
  mutable std::mutex mutex_;
  std::map<int, std::filesystem::path> folders_;  // watch descriptor → folder
  std::vector<std::filesystem::path> roots_;
  std::optional<std::string> error_;  // to hand out with the next batch
  bool closed_ = false;
};

}  // namespace tolvane::daemon
