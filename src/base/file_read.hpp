// Reading a state or settings file whole without ever blocking on it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tolvane {

// The file's bytes, or the system's error number. Opened non-blocking, so a
// FIFO planted under the file's name reads as empty instead of hanging the
// caller; regular files ignore the flag.
[[nodiscard]] std::expected<std::string, int> read_file_nonblocking(const std::filesystem::path& path);

}  // namespace tolvane
