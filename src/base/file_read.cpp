// The read loop shared by the session and theme readers.
#include "base/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tolvane {

std::expected<std::string, int> read_file_nonblocking(const std::filesystem::path& path, FinalLink final_link) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (final_link == FinalLink::Refuse ? O_NOFOLLOW : 0));
  if (fd < 0) return std::unexpected(errno);
  std::string content;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;  // a FIFO with no writer's data
      int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace tolvane
