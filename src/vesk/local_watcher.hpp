// The "vesk-sources" thread: it scans the configured folders into the
// local catalog (again 150 ms after a burst of changes in them), follows
// the local vesk folders that tiles show, watches their manifest and
// module files, and after a burst of changes (a quiet 150 ms, at most one
// check a second per source) loads the vesk again and reports a new
// build, so the tiles swap it in. The window sends commands and drains
// events; it never waits on the thread.
#pragma once

#include <base/channel.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "vesk/local_catalog.hpp"
#include "vesk/local_source.hpp"
#include "vesk/view.hpp"

namespace tolvane {

namespace local_command {
struct SetFolders {
  std::vector<std::filesystem::path> folders;  // scanned in this order
};
struct Rescan {};
// Removes the compiled modules in this cache folder that no vesk in the
// folders, and no followed source, uses any more.
struct PruneCompiled {
  std::filesystem::path folder;
};
struct SetSources {
  std::vector<LocalVeskSource> sources;
};
struct Check {
  LocalVeskSource source;
};
}  // namespace local_command
using LocalSourceCommand = std::variant<local_command::SetFolders, local_command::Rescan, local_command::SetSources,
                                        local_command::Check, local_command::PruneCompiled>;

struct LocalCheckResult {
  LocalVeskSource source;
  std::variant<VeskBuild, std::string> result;  // the new build, or why it didn't load
  bool automatic = false;                       // started by a file change, not a Check
};

// A complete new local catalog, sent after every scan, even an empty one.
struct LocalCatalogEvent {
  LocalCatalog catalog;
};
using LocalSourceEvent = std::variant<LocalCheckResult, LocalCatalogEvent>;

// One file of a fingerprint: its size and change time (0 and none when it
// can't be examined).
struct FileStamp {
  std::filesystem::path path;
  uint64_t size = 0;
  std::optional<std::filesystem::file_time_type> modified;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The folder's regular files ending in ".wasm" (any case), sorted, at most 16.
std::vector<std::filesystem::path> wasm_files_in(const std::filesystem::path& folder);
// "vesk.json", the folder's and "dist"'s modules, the named module.
std::vector<std::filesystem::path> fingerprint_files(const LocalVeskSource& source);
std::vector<FileStamp> fingerprint(const LocalVeskSource& source);
// Whether two loads are the same build: manifest and module digest.
bool same_build(const vesk::PreparedVesk& a, const vesk::PreparedVesk& b);

class LocalWatcher {
 public:
  // Starts the thread; `wake` asks the window for a frame after each result.
  [[nodiscard]] static std::expected<std::unique_ptr<LocalWatcher>, std::string> start(std::function<void()> wake);
  ~LocalWatcher();
  LocalWatcher(const LocalWatcher&) = delete;
  LocalWatcher& operator=(const LocalWatcher&) = delete;

  void send(LocalSourceCommand command);
  // Every event so far, without waiting.
  std::vector<LocalSourceEvent> drain();

  struct Shared;

 private:
  LocalWatcher() = default;
  std::shared_ptr<Shared> shared_;
  std::jthread thread_;
};

}  // namespace tolvane
