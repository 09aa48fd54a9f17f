// The local vesk watcher: inotify for the files, an eventfd for commands,
// one poll with the next due check as its time-out.
#include "vesk/local_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <base/utf8.hpp>
#include <vesk/engine.hpp>

#include "base/log.hpp"
#include "vesk/folders.hpp"

namespace tolvane {
namespace fs = std::filesystem;

namespace {

// Follows vesk folders on a background thread and reports new builds, load failures and catalogs
// to the window. Commands arrive through a channel with an eventfd to wake the thread and are
// carried out at once; inotify changes only mark a source or a rescan as pending, and `due_work`
// acts when the burst is over. The maps in `WatcherLoop` belong to that thread alone, and the
// window meets it only in `Shared`. Watches are rebuilt after checks, and file stamps catch what
// changed while they were being replaced.
const log::Target source_log{"tolvane::app::vesks"};

using SteadyClock = std::chrono::steady_clock;
constexpr auto quiet_period = std::chrono::milliseconds(150);
// A check is due at the later of last change plus 150 ms and last check plus 1 s. After a check at
// 10.0 s, a change at 10.2 s is checked at 11.0 s and one at 12.0 s at 12.15 s.
constexpr auto min_check_gap = std::chrono::seconds(1);
constexpr size_t files_per_folder = 16;

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool is_wasm_name(const fs::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  // A name that is only an extension (".wasm") has none.
  if (dot == std::string::npos || dot == 0) return false;
  // "Clock.WASM" counts; "clock.wasm.tmp" doesn't, as only the part after the last dot is
  // compared.
  return lower_ascii(name.substr(dot + 1)) == "wasm";
}

bool is_regular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

struct PendingCheck {
  // Set while a check is owed, and empty once that check has begun.
  std::optional<SteadyClock::time_point> last_change;
  std::optional<SteadyClock::time_point> last_check;
};

struct KnownLocalVesk {
  // The files as they stood just before the last load, for `refresh_watches` to compare with.
  std::vector<FileStamp> stamps;
  // The last build that loaded; a later failed load doesn't clear it.
  VeskBuild vesk;
  // The latest load failed. The next good load is then published even if it gives the same build
  // as before, so the window learns that the failure is over.
  bool failed = false;
};

}  // namespace

// Shared between the window and the thread: both channels and the eventfd
// that wakes the thread's poll.
struct LocalWatcher::Shared {
  // Commands are few (one per tile change); 64 is plenty, and a full
  // channel drops a command with a log line rather than stall the window.
  base::Channel<LocalSourceCommand> commands{64};
  // Results: one per due source; 256 lets many tiles' folders change at
  // once while the window is busy; the thread waits when it is full.
  base::Channel<LocalSourceEvent> results{256};
  int wake_fd = -1;
  // Called on the watcher's thread after each result is queued, so it must be fit to call from
  // there.
  std::function<void()> wake;
  ~Shared() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

namespace {

// Owns the inotify descriptor, which may be -1; commands, forced checks and scans work without it.
class WatcherLoop {
 public:
  WatcherLoop(std::shared_ptr<LocalWatcher::Shared> shared, int inotify_fd)
      : shared_(std::move(shared)), inotify_fd_(inotify_fd) {}
  ~WatcherLoop() {
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
  }

  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      const auto deadline = next_deadline();
      // -1 makes poll wait without limit, for when nothing is pending.
      int timeout = -1;
      if (deadline) {
        const auto now = SteadyClock::now();
        // Rounded up: with 0.4 ms left, rounding down would give a time-out of 0 and the loop
        // would spin until the deadline.
        timeout = *deadline <= now ? 0
                                   : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count());
      }
      pollfd fds[2] = {{shared_->wake_fd, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
      const int ready = ::poll(fds, inotify_fd_ >= 0 ? 2 : 1, timeout);
      // A signal isn't an error here: the `ready > 0` tests skip the descriptors and the loop goes
      // on.
      if (ready < 0 && errno != EINTR) {
        source_log.debug("vesks :: watcher: {}", std::strerror(errno));
        break;
      }
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        // Reading resets the eventfd's counter; otherwise poll would return at once from then on.
        // One read can stand for several sends, which is why the commands are then taken until
        // none is left.
        uint64_t count = 0;
        (void)!::read(shared_->wake_fd, &count, sizeof count);
      }
      if (stop.stop_requested()) break;
      while (auto command = shared_->commands.try_receive()) handle(std::move(*command));
      if (ready > 0 && inotify_fd_ >= 0 && (fds[1].revents & POLLIN)) read_changes();
      due_work();
    }
    source_log.debug("vesks :: the folder watcher stopped");
  }

 private:
  std::optional<SteadyClock::time_point> next_deadline() const {
    // Uses the same sum as `due_work`. If the two differed, the loop would wake early and spin or
    // sleep past a due check.
    std::optional<SteadyClock::time_point> earliest = rescan_at_;
    for (const auto& [source, pending] : pending_) {
      if (!pending.last_change) continue;
      auto due = *pending.last_change + quiet_period;
      if (pending.last_check) due = std::max(due, *pending.last_check + min_check_gap);
      if (!earliest || due < *earliest) earliest = due;
    }
    return earliest;
  }

  void handle(LocalSourceCommand command) {
    if (auto* folders = std::get_if<local_command::SetFolders>(&command)) {
      folders_ = std::move(folders->folders);
      refresh_watches();
      scan_and_publish();
    } else if (std::holds_alternative<local_command::Rescan>(command)) {
      scan_and_publish();
    } else if (auto* prune = std::get_if<local_command::PruneCompiled>(&command)) {
      prune_compiled(prune->folder);
    } else if (auto* set = std::get_if<local_command::SetSources>(&command)) {
      // Forgets the sources that are no longer followed; those that stay keep their last build and
      // pending change. A new source isn't loaded here but by a `Check` command or after a change.
      for (const auto& source : sources_)
        if (std::find(set->sources.begin(), set->sources.end(), source) == set->sources.end()) {
          pending_.erase(key_of(source));
          known_.erase(key_of(source));
        }
      sources_ = std::move(set->sources);
      refresh_watches();
    } else if (auto* asked = std::get_if<local_command::Check>(&command)) {
      const auto& source = asked->source;
      auto& pending = pending_[key_of(source)];
      // This check answers any change noted so far, and its time starts the one-second gap for
      // later ones.
      pending.last_change.reset();
      pending.last_check = SteadyClock::now();
      // Forced, so whoever asked gets an answer even when the build is the same as before.
      check(source, true);
      refresh_watches();
    }
  }

  static std::string key_of(const LocalVeskSource& source) {
    // A path can't contain a zero byte, so folder and module can't run together into another
    // source's key.
    return source.folder.lexically_normal().string() + '\0' +
           (source.module ? source.module->lexically_normal().string() : std::string());
  }

  void read_changes() {
    // The events are read in place through a cast pointer, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[16384];
    const auto now = SteadyClock::now();
    for (;;) {
      const ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
      // The descriptor is non-blocking, so an empty queue makes the read fail and ends the loop.
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Events vary in length: the header is followed by `len` bytes of name and padding, or by
        // none.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        auto watched = watches_.find(event->wd);
        // Events queued for a watch that `refresh_watches` has since removed have no entry any
        // more and are passed over.
        if (watched == watches_.end()) continue;
        fs::path path = watched->second;
        if (event->len > 0) path /= std::string(event->name);
        note_change(path, now);
      }
    }
  }

  void prune_compiled(const fs::path& cache) {
    std::error_code error;
    if (!fs::is_directory(cache, error)) return;
    std::vector<std::string> keep;
    // Digests to keep come from two sides: the last good builds of the followed sources, even if
    // they fail to load at present, and the catalog's problem-free vesks, which are loaded here
    // just to learn theirs.
    for (const auto& [key, known] : known_)
      if (known.vesk) keep.push_back(known.vesk->digest);
    for (const LocalCatalogEntry& entry : scan_local_folders(folders_)) {
      if (entry.problem) continue;
      if (auto loaded = load_local_vesk_source({entry.folder, std::nullopt})) keep.push_back(loaded->digest);
    }
    if (const size_t removed = vesk::prune_module_cache(cache, keep); removed > 0)
      source_log.info("vesks :: removed {} compiled module(s) nothing uses any more", removed);
  }

  void scan_and_publish() {
    LocalCatalog catalog = scan_local_folders(folders_);
    source_log.debug("vesks :: {} vesk(s) in {} folder(s)", catalog.size(), folders_.size());
    publish(LocalCatalogEvent{std::move(catalog)});
  }

  void note_change(const fs::path& path, SteadyClock::time_point now) {
    // A change in a configured folder (a vesk folder added or removed, or
    // a manifest of one of its vesks) scans again once the burst is over.
    const fs::path normal = path.lexically_normal();
    for (const auto& folder : folders_) {
      const fs::path f = folder.lexically_normal();
      // For a configured folder /v this covers /v itself, /v/a and /v/a/vesk.json, but not
      // /v/a/a.wasm, which can't add or rename a catalog entry.
      if (same_path_components(normal, f) || same_path_components(normal.parent_path(), f) ||
          (normal.filename() == "vesk.json" && same_path_components(normal.parent_path().parent_path(), f))) {
        // Each further change moves the scan back, so a burst ends in one scan.
        rescan_at_ = now + quiet_period;
        break;
      }
    }
    for (const auto& source : sources_) {
      bool belongs = source.module && path.lexically_normal() == source.module->lexically_normal();
      const fs::path parent = path.parent_path().lexically_normal();
      const fs::path folder = source.folder.lexically_normal();
      // Only files directly in the folder or in its "dist" count, apart from the named module,
      // which is matched by its own path.
      if ((parent == folder || parent == (folder / "dist").lexically_normal()) &&
          (path.filename() == "vesk.json" || is_wasm_name(path)))
        belongs = true;
      if (belongs) pending_[key_of(source)].last_change = now;
    }
  }

  void due_work() {
    const auto now = SteadyClock::now();
    std::vector<std::string> due;
    for (auto& [key, pending] : pending_) {
      if (!pending.last_change) continue;
      auto at = *pending.last_change + quiet_period;
      if (pending.last_check) at = std::max(at, *pending.last_check + min_check_gap);
      if (at <= now) due.push_back(key);
    }
    for (const auto& key : due) {
      // Cleared before the checks run. `refresh_watches` below may note a new change for the same
      // source, and clearing afterwards would lose it.
      pending_[key].last_change.reset();
      pending_[key].last_check = now;
    }
    for (const auto& key : due)
      for (const auto& source : sources_)
        if (key_of(source) == key) check(source, false);
    // Once for the whole round: a build may have created "dist" or new module files that need
    // watches.
    if (!due.empty()) refresh_watches();
    if (rescan_at_ && *rescan_at_ <= now) {
      rescan_at_.reset();
      scan_and_publish();
    }
  }

  void check(const LocalVeskSource& source, bool forced) {
    // Taken before the load. If a file changes while it is being loaded, these stamps are already
    // out of date, and the comparison in `refresh_watches` queues another check; stamps taken
    // afterwards would hide the change.
    auto stamps = fingerprint(source);
    auto loaded = load_local_vesk_source(source);
    KnownLocalVesk& known = known_[key_of(source)];
    known.stamps = std::move(stamps);
    if (!loaded) {
      known.failed = true;
      source_log.info("vesks :: {} didn't load: {}", base::utf8_lossy(source.folder.string()), loaded.error());
      publish(LocalCheckResult{source, loaded.error(), !forced});
      return;
    }
    auto build = std::make_shared<const vesk::PreparedVesk>(std::move(*loaded));
    const bool changed = !known.vesk || known.failed || !same_build(*known.vesk, *build);
    known.vesk = build;
    known.failed = false;
    if (changed || forced) publish(LocalCheckResult{source, build, !forced});
  }

  void publish(LocalSourceEvent event) {
    // Waits when the channel is full. The stop token given is an empty one, so at shutdown it is
    // the closing of `results` that ends the wait.
    shared_->results.send(std::move(event), std::stop_token{});
    if (shared_->wake) shared_->wake();
  }

  void refresh_watches() {
    if (inotify_fd_ < 0) return;
    // All watches are dropped and made anew, as folders and files may have been replaced since.
    // The set below keeps a path from being added twice.
    for (const auto& [wd, path] : watches_) ::inotify_rm_watch(inotify_fd_, wd);
    watches_.clear();
    std::set<fs::path> paths;
    for (const auto& folder : folders_) {
      std::error_code error;
      if (fs::is_directory(folder, error)) paths.insert(folder);
    }
    for (const auto& source : sources_) {
      std::error_code error;
      if (fs::is_directory(source.folder, error)) paths.insert(source.folder);
      if (fs::is_directory(source.folder / "dist", error)) paths.insert(source.folder / "dist");
      for (auto& file : fingerprint_files(source)) paths.insert(file);
    }
    // Covers files written in place as well as those moved in under their final name, and the
    // watched folder or file itself going away.
    constexpr uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                              IN_MOVE_SELF | IN_DELETE_SELF;
    for (const auto& path : paths) {
      const int wd = ::inotify_add_watch(inotify_fd_, path.c_str(), mask);
      if (wd < 0) {
        source_log.debug("vesks :: can't watch {}: {}", base::utf8_lossy(path.string()), std::strerror(errno));
        continue;
      }
      // A file's own watch reports no name; a folder's names the entry.
      watches_[wd] = path;
    }
    // A change between removing the old watches and adding the new ones sends no event, so current
    // stamps are compared with those of the last check. Sources not checked yet have nothing to
    // compare and are skipped.
    const auto now = SteadyClock::now();
    for (const auto& source : sources_) {
      auto found = known_.find(key_of(source));
      if (found == known_.end()) continue;
      if (fingerprint(source) != found->second.stamps) pending_[key_of(source)].last_change = now;
    }
  }

  std::shared_ptr<LocalWatcher::Shared> shared_;
  int inotify_fd_ = -1;
  std::vector<fs::path> folders_;
  std::optional<SteadyClock::time_point> rescan_at_;
  std::vector<LocalVeskSource> sources_;
  std::map<std::string, PendingCheck> pending_;
  std::map<std::string, KnownLocalVesk> known_;
  std::map<int, fs::path> watches_;
};

}  // namespace

std::vector<fs::path> wasm_files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return out;
  for (const auto& entry : it) {
    std::error_code entry_error;
    if (entry.is_regular_file(entry_error) && is_wasm_name(entry.path())) out.push_back(entry.path());
  }
  // Sorted before the cut, so the same files are chosen each time; otherwise a folder with more
  // than 16 modules could seem changed when it wasn't.
  std::sort(out.begin(), out.end());
  if (out.size() > files_per_folder) out.resize(files_per_folder);
  return out;
}

std::vector<fs::path> fingerprint_files(const LocalVeskSource& source) {
  // The order is fixed because stamp lists are compared element by element. The named module is
  // added separately, as the limit per folder may have left it out.
  std::vector<fs::path> candidates{source.folder / "vesk.json"};
  for (auto& file : wasm_files_in(source.folder)) candidates.push_back(std::move(file));
  for (auto& file : wasm_files_in(source.folder / "dist")) candidates.push_back(std::move(file));
  if (source.module) candidates.push_back(*source.module);
  std::vector<fs::path> out;
  for (auto& path : candidates) {
    // Missing files are left out, so a file that appears or vanishes changes the fingerprint.
    if (!is_regular(path)) continue;
    if (!out.empty() && out.back() == path) continue;
    out.push_back(std::move(path));
  }
  return out;
}

std::vector<FileStamp> fingerprint(const LocalVeskSource& source) {
  std::vector<FileStamp> out;
  for (auto& path : fingerprint_files(source)) {
    FileStamp stamp;
    std::error_code error;
    const auto size = fs::file_size(path, error);
    // Size and time stand in for the content, which isn't read. Where either can't be had, its
    // default stays in the stamp.
    if (!error) {
      stamp.size = size;
      const auto modified = fs::last_write_time(path, error);
      if (!error) stamp.modified = modified;
    }
    stamp.path = std::move(path);
    out.push_back(std::move(stamp));
  }
  return out;
}

bool same_build(const vesk::PreparedVesk& a, const vesk::PreparedVesk& b) {
  const auto& x = a.manifest;
  const auto& y = b.manifest;
  auto canvas = [](const vesk::Manifest& m) {
    return m.canvas ? std::optional<std::pair<int64_t, int64_t>>({m.canvas->width, m.canvas->height}) : std::nullopt;
  };
  // The digest alone doesn't decide: a manifest edit such as a new title or capability makes a
  // different build too. Optional parts must be present on both sides or on neither.
  return a.digest == b.digest && x.slug == y.slug && x.version == y.version && x.title == y.title &&
         x.description == y.description && x.author == y.author && x.abi_version == y.abi_version &&
         x.runtime_kind == y.runtime_kind && x.capabilities == y.capabilities && x.host_calls == y.host_calls &&
         x.image_hosts == y.image_hosts && canvas(x) == canvas(y) && x.server_module == y.server_module &&
         (x.storage.has_value() == y.storage.has_value()) &&
         (!x.storage || (x.storage->kv == y.storage->kv && x.storage->fs == y.storage->fs));
}

std::expected<std::unique_ptr<LocalWatcher>, std::string> LocalWatcher::start(std::function<void()> wake) {
  auto shared = std::make_shared<Shared>();
  shared->wake = std::move(wake);
  shared->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->wake_fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  const int inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Not fatal: the thread still starts and serves commands, and only the automatic checks are
  // lost.
  if (inotify_fd < 0)
    source_log.warn("vesks :: can't watch folders, so builds won't swap in by themselves: {}", std::strerror(errno));
  std::unique_ptr<LocalWatcher> watcher(new LocalWatcher);
  watcher->shared_ = shared;
  try {
    watcher->thread_ = std::jthread([shared, inotify_fd](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "vesk-sources");
      WatcherLoop loop(shared, inotify_fd);
      loop.run(std::move(stop));
    });
  } catch (const std::system_error& e) {
    // Without a thread no `WatcherLoop` exists to close this descriptor; the eventfd is closed by
    // `Shared`.
    if (inotify_fd >= 0) ::close(inotify_fd);
    return std::unexpected(std::string(e.what()));
  }
  return watcher;
}

LocalWatcher::~LocalWatcher() {
  if (thread_.joinable()) {
    // The stop is requested before the eventfd is written, or the thread could wake, see no stop
    // and go back to sleep. Closing `results` frees a thread that waits in `publish` on a full
    // channel, which the join would otherwise wait for without end.
    thread_.request_stop();
    shared_->results.close();
    const uint64_t one = 1;
    (void)!::write(shared_->wake_fd, &one, sizeof one);
    thread_.join();
  }
}

void LocalWatcher::send(LocalSourceCommand command) {
  if (shared_->commands.try_send(std::move(command)) != base::SendStatus::Sent) {
    source_log.warn("vesks :: the folder watcher is behind; a change of followed folders was dropped");
    return;
  }
  // Written after the command is queued, so the thread finds it when it wakes.
  const uint64_t one = 1;
  (void)!::write(shared_->wake_fd, &one, sizeof one);
}

std::vector<LocalSourceEvent> LocalWatcher::drain() {
  // Takes what is there without waiting; several results may have gathered since the last call.
  std::vector<LocalSourceEvent> out;
  while (auto result = shared_->results.try_receive()) out.push_back(std::move(*result));
  return out;
}

}  // namespace tolvane
