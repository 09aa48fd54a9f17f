// The atomic file writer and the sweep of its stale temporary files.
#include "base/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>

namespace base {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view temporary_suffix = ".atomic-tmp";
// Names already taken (a stale file of an earlier process with the same
// id) are skipped; this many in a row means something else is wrong.
constexpr int create_attempts = 16;

std::string system_text(int error) { return std::generic_category().message(error); }

std::string step_text(AtomicWriteFailure reason) {
  switch (reason) {
    case AtomicWriteFailure::Create: return "could not create";
    case AtomicWriteFailure::Write: return "could not write";
    case AtomicWriteFailure::Flush: return "could not flush";
    case AtomicWriteFailure::Close: return "could not close";
    case AtomicWriteFailure::Rename: return "could not rename";
    case AtomicWriteFailure::FlushFolder: return "could not flush the folder of";
  }
  return "could not write";
}

AtomicWriteError error_at(AtomicWriteFailure reason, const fs::path& temporary, int error) {
  return AtomicWriteError{reason, temporary, error,
                          step_text(reason) + " " + temporary.string() + ": " + system_text(error)};
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The process id of a temporary name, or 0 when the name is not one.
pid_t temporary_owner(std::string_view name) {
  if (name.size() < 2 || name.front() != '.' || !name.ends_with(temporary_suffix)) return 0;
  std::string_view rest = name.substr(1, name.size() - 1 - temporary_suffix.size());
  std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return 0;
  std::string_view ids = rest.substr(dot + 1);
  std::size_t dash = ids.find('-');
  if (dash == std::string_view::npos) return 0;
  std::string_view pid_text = ids.substr(0, dash);
  if (!all_digits(pid_text) || !all_digits(ids.substr(dash + 1))) return 0;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return 0;
  return pid;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// `mode`: the bits to give the file; none to leave the temporary file as
// created with `create_mode` (the umask applied).
std::expected<void, AtomicWriteError> write_through_temporary(const fs::path& target, std::span<const std::byte> bytes,
                                                              std::optional<mode_t> mode, mode_t create_mode) {
  static std::atomic<std::uint64_t> counter{0};
  const fs::path folder = target.parent_path();
  const std::string name = target.filename().string();

  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < create_attempts && fd < 0; ++attempt) {
    temporary = folder / ("." + name + "." + std::to_string(::getpid()) + "-" +
                          std::to_string(counter.fetch_add(1)) + std::string(temporary_suffix));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(error_at(AtomicWriteFailure::Create, temporary, errno));

  auto fail = [&](AtomicWriteFailure reason, int error) -> std::expected<void, AtomicWriteError> {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(error_at(reason, temporary, error));
  };

  if (mode && ::fchmod(fd, *mode) != 0) return fail(AtomicWriteFailure::Create, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AtomicWriteFailure::Write, errno);
    if (n == 0) return fail(AtomicWriteFailure::Write, EIO);
    done += static_cast<std::size_t>(n);
  }
  while (::fsync(fd) != 0)
    if (errno != EINTR) return fail(AtomicWriteFailure::Flush, errno);
  int closed = ::close(fd);
  int close_error = errno;
  fd = -1;
  if (closed != 0 && close_error != EINTR) return fail(AtomicWriteFailure::Close, close_error);

  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(AtomicWriteFailure::Rename, errno);

  // The rename itself reaches the disk with the folder's entry.
  int folder_fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return std::unexpected(error_at(AtomicWriteFailure::FlushFolder, target, errno));
  int synced = ::fsync(folder_fd);
  int sync_error = errno;
  ::close(folder_fd);
  // Some file systems cannot flush a folder; the file is in place there.
  if (synced != 0 && sync_error != EINVAL && sync_error != EROFS)
    return std::unexpected(error_at(AtomicWriteFailure::FlushFolder, target, sync_error));
  return {};
}

}  // namespace

std::expected<void, AtomicWriteError> write_file_atomically(const fs::path& target, std::string_view text,
                                                           unsigned mode) {
  return write_file_atomically(target, std::as_bytes(std::span(text.data(), text.size())), mode);
}

std::expected<void, AtomicWriteError> write_file_atomically(const fs::path& target, std::span<const std::byte> bytes,
                                                           unsigned mode) {
  // The umask may have narrowed the mode further; the file is the owner's.
  return write_through_temporary(target, bytes, static_cast<mode_t>(mode & private_file_mode), 0600);
}

std::expected<void, AtomicWriteError> write_user_file_atomically(const fs::path& target, std::string_view text) {
  const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  struct stat before{};
  if (::lstat(target.c_str(), &before) == 0 && S_ISREG(before.st_mode))
    return write_through_temporary(target, bytes, before.st_mode & 07777, 0600);
  return write_through_temporary(target, bytes, std::nullopt, 0666);
}

bool is_atomic_temporary_name(std::string_view name) { return temporary_owner(name) != 0; }

std::size_t remove_stale_atomic_temporaries(const fs::path& folder) {
  int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return 0;
  DIR* dir = ::fdopendir(folder_fd);
  if (!dir) {
    ::close(folder_fd);
    return 0;
  }
  std::size_t removed = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    pid_t owner = temporary_owner(name);
    // Another live process may be in the middle of its save; its file
    // stays. One of our own id is an earlier run's (ids are reused), as
    // this runs before the process writes there.
    if (owner == 0 || (owner != ::getpid() && !process_gone(owner))) continue;
    struct stat info{};
    if (::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (::unlinkat(folder_fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace base
