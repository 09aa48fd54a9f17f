#include "base/append_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace base {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Whether the file open at `fd` is empty or ends with a line feed.
std::expected<bool, std::error_code> ends_whole(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
  if (info.st_size == 0) return true;
  char last = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, &last, 1, info.st_size - 1);
    if (got == 1) return last == '\n';
    if (got == 0) return true;  // emptied meanwhile
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

}  // namespace

std::expected<void, AppendError> append_lines(const std::filesystem::path& path, std::string_view lines,
                                              unsigned mode) {
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(AppendError{true, last_error()});
  std::string joined;
  std::string_view bytes = lines;
  auto whole = ends_whole(fd);
  if (!whole) {
    ::close(fd);
    return std::unexpected(AppendError{false, whole.error()});
  }
  if (!*whole) {
    joined.reserve(lines.size() + 1);
    joined += '\n';
    joined += lines;
    bytes = joined;
  }
  // One write where the kernel allows it, so the lines land together;
  // a short write (a full disk) goes on until the kernel says why.
  std::error_code error;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      error = last_error();
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  const int closed = ::close(fd);
  if (error) return std::unexpected(AppendError{false, error});
  if (closed != 0) return std::unexpected(AppendError{false, last_error()});
  return {};
}

}  // namespace base
