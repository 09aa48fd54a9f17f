// The inotify layer: a watch per folder, kept in step with the tree as
// folders appear, move away or vanish, and an eventfd that ends a wait.
#include "daemon/file_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

namespace tolvane::daemon {

namespace {

namespace fs = std::filesystem;

// What counts as a change: content written, entries made, removed or
// moved, and the folder itself going away.
constexpr std::uint32_t change_mask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Below a root, a link is never followed out of the tree.
constexpr std::uint32_t below_root_mask = change_mask | IN_DONT_FOLLOW;

// Compares whole path components, so /a/bc is not under /a/b, while /a/b counts as under itself.
bool is_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a root written with a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Puts a root into the one form that `watch` stores and `unwatch` searches for: "src/../lib/" in
// /home/u becomes /home/u/lib. Links are not resolved. Only the text is normalised, apart from
// reading the current folder for a relative path.
fs::path normal_root(const fs::path& root) {
  std::error_code ignored;
  fs::path absolute = fs::absolute(root, ignored);
  fs::path normal = (absolute.empty() ? root : absolute).lexically_normal();
  // Normalising keeps a trailing separator as an empty last component, which would make the same
  // folder compare unequal. "/" has no relative part and stays as it is.
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

std::string watch_error(int error) {
  // The system's own text for ENOSPC speaks of a full device, which would mislead here.
  if (error == ENOSPC) return "the kernel's limit of watches is reached (fs.inotify.max_user_watches)";
  return std::strerror(error);
}

}  // namespace

FileWatch::FileWatch(int inotify, int wake, std::vector<std::string> ignored)
    : inotify_(inotify), wake_(wake), ignored_(std::move(ignored)) {}

// Closing the inotify descriptor also drops its watches in the kernel, so none has to be removed
// one by one.
FileWatch::~FileWatch() {
  ::close(inotify_);
  ::close(wake_);
}

std::expected<std::unique_ptr<FileWatch>, std::string> FileWatch::open(std::vector<std::string> ignored) {
  const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify < 0) return std::unexpected(std::string(std::strerror(errno)));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(inotify);
    return std::unexpected(std::string(std::strerror(error)));
  }
  return std::unique_ptr<FileWatch>(new FileWatch(inotify, wake, std::move(ignored)));
}

// Matches one exact name, not a pattern or a path: "build" matches a folder of that name at any
// depth, but not "builds". Roots are not checked against the list.
bool FileWatch::is_ignored(const fs::path& name) const {
  return std::find(ignored_.begin(), ignored_.end(), name.string()) != ignored_.end();
}

std::expected<void, std::string> FileWatch::watch(const fs::path& given) {
  const fs::path root = normal_root(given);
  std::error_code error;
  if (!fs::is_directory(root, error)) return std::unexpected(std::string("not a folder"));
  std::lock_guard lock(mutex_);
  // The root itself may be a link the user chose; nothing below it is followed.
  const int wd = ::inotify_add_watch(inotify_, root.c_str(), change_mask);
  if (wd < 0) return std::unexpected(watch_error(errno));
  // The kernel gives a folder already watched the same descriptor again, so overlapping roots
  // replace an entry here instead of adding a second one.
  folders_[wd] = root;
  roots_.push_back(root);
  // Entries that exist already are not changes, so nothing collects them.
  watch_tree(root, nullptr);
  return {};
}

// Watches the folders below `folder`, but not `folder` itself, which the caller has already
// watched. The caller must hold `mutex_`. With `found`, every entry met is listed, including an
// ignored folder's own path but not its contents.
void FileWatch::watch_tree(const fs::path& folder, std::vector<fs::path>* found) {
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::directory_entry& entry = *walk;
    if (found) found->push_back(entry.path());
    std::error_code kind_error;
    if (!entry.is_directory(kind_error) || entry.is_symlink(kind_error)) continue;
    if (is_ignored(entry.path().filename())) {
      walk.disable_recursion_pending();
      continue;
    }
    // The watch is set before the walk steps into the folder, so an entry made meanwhile is met by
    // the walk, reported as an event, or both.
    const int wd = ::inotify_add_watch(inotify_, entry.path().c_str(), below_root_mask);
    if (wd < 0) {
      // Out of watches: the rest of this tree goes unwatched, and the
      // next batch says so.
      if (errno == ENOSPC) error_ = watch_error(ENOSPC);
      walk.disable_recursion_pending();
      continue;
    }
    folders_[wd] = entry.path();
  }
}

void FileWatch::unwatch(const fs::path& given) {
  const fs::path root = normal_root(given);
  std::lock_guard lock(mutex_);
  // Removes one occurrence only: a root watched twice stays covered until it is unwatched twice.
  if (const auto found = std::find(roots_.begin(), roots_.end(), root); found != roots_.end()) roots_.erase(found);
  for (auto it = folders_.begin(); it != folders_.end();) {
    const bool still_covered =
        std::any_of(roots_.begin(), roots_.end(), [&](const fs::path& other) { return is_under(it->second, other); });
    // With roots /a and /a/b, unwatching /a keeps the watches from /a/b down, since the other root
    // still needs them.
    if (is_under(it->second, root) && !still_covered) {
      ::inotify_rm_watch(inotify_, it->first);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<fs::path> FileWatch::roots() const {
  std::lock_guard lock(mutex_);
  return roots_;
}

void FileWatch::wake() {
  // The write can find the counter full only when a wake is already pending, so its result does
  // not matter.
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void FileWatch::close() {
  {
    std::lock_guard lock(mutex_);
    // Set before the wake, so that the woken waiter finds it when it checks again under the lock.
    // The descriptors stay open until destruction.
    closed_ = true;
  }
  wake();
}

WatchWait FileWatch::next_batch(WatchBatch& out, std::optional<std::chrono::milliseconds> limit) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return WatchWait::Closed;
    if (error_) {
      out = std::unexpected(*error_);
      error_.reset();
      return WatchWait::Batch;
    }
  }
  int timeout = -1;
  // No limit gives -1, an endless wait; a negative limit becomes 0, and the upper bound keeps the
  // value within an int.
  if (limit) timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(limit->count(), 0, 1'000'000'000));
  pollfd fds[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
  // The lock is not held here, so roots can be added or removed during a wait. An interrupted wait
  // falls through and normally ends as a Timeout.
  const int ready = ::poll(fds, 2, timeout);
  if (ready < 0 && errno != EINTR) {
    out = std::unexpected(std::string(std::strerror(errno)));
    return WatchWait::Batch;
  }
  if (ready > 0 && (fds[0].revents & POLLIN)) {
    // Reading resets the counter; otherwise every later poll would return at once. Several wakes
    // before this read count as one.
    std::uint64_t count = 0;
    (void)!::read(wake_, &count, sizeof count);
  }
  std::vector<fs::path> changed;
  if (ready > 0 && (fds[1].revents & POLLIN)) read_events(changed);
  std::lock_guard lock(mutex_);
  if (closed_) return WatchWait::Closed;
  // Changes go out before a pending error, which stays stored and is returned by the next call
  // before it waits.
  if (!changed.empty()) {
    out = std::move(changed);
    return WatchWait::Batch;
  }
  if (error_) {
    out = std::unexpected(*error_);
    error_.reset();
    return WatchWait::Batch;
  }
  return WatchWait::Timeout;
}

void FileWatch::read_events(std::vector<fs::path>& changed) {
  alignas(inotify_event) char buffer[65536];
  std::unordered_set<std::string> seen;
  // Repeats are dropped within one batch only; the next batch may name the same path again.
  auto add = [&](fs::path path) {
    if (seen.insert(path.native()).second) changed.push_back(std::move(path));
  };
  std::lock_guard lock(mutex_);
  for (;;) {
    const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The descriptor does not block, so an emptied queue ends the loop here.
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Records vary in length: a 16-byte header with a name padded to 16 bytes moves `at` on by
      // 32.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // An overflow belongs to no folder, so it must be handled before the lookup below would
      // discard it.
      if (event->mask & IN_Q_OVERFLOW) {
        error_ = "the kernel's event queue overflowed, so some changes were missed";
        continue;
      }
      const auto folder = folders_.find(event->wd);
      // Events queued before a watch was removed can still arrive afterwards, and no longer have a
      // folder.
      if (folder == folders_.end()) continue;
      if (event->mask & IN_IGNORED) {
        folders_.erase(folder);
        continue;
      }
      fs::path path = folder->second;
      // An event about the watched folder itself carries no name, so the folder's own path is
      // reported.
      if (event->len > 0) path /= std::string(event->name);
      if ((event->mask & IN_ISDIR) && event->len > 0) {
        // A rename inside the tree arrives as a move away and then a move in: the old watches are
        // dropped here, and the branch below sets new ones under the new name.
        if (event->mask & IN_MOVED_FROM) {
          // Its watches would go on naming the old place.
          for (auto it = folders_.begin(); it != folders_.end();) {
            if (is_under(it->second, path)) {
              ::inotify_rm_watch(inotify_, it->first);
              it = folders_.erase(it);
            } else {
              ++it;
            }
          }
        } else if ((event->mask & (IN_CREATE | IN_MOVED_TO)) && !is_ignored(event->name)) {
          // What was made inside before its watch existed is reported too.
          const int wd = ::inotify_add_watch(inotify_, path.c_str(), below_root_mask);
          if (wd >= 0) {
            folders_[wd] = path;
            add(path);
            std::vector<fs::path> inside;
            watch_tree(path, &inside);
            for (fs::path& entry : inside) add(std::move(entry));
            continue;
          }
          if (errno == ENOSPC) error_ = watch_error(ENOSPC);
        }
      }
      // Also reached by a new folder that is ignored or could not be watched: its own path is
      // still reported.
      add(std::move(path));
    }
  }
}

}  // namespace tolvane::daemon
