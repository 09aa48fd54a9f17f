// Appending whole lines to a log that only grows. A process killed inside
// a write can leave its last line cut (the kernel copies a write that
// crosses a page of the file one page at a time and stops between pages
// on a fatal signal); the next append then starts on a line of its own,
// so the cut line costs only its own record and never the one written
// after it.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace base {

struct AppendError {
  bool opening = false;  // the file could not be opened (else: read or written)
  std::error_code code;
};

// Appends `lines` (each ending in a line feed) to the file at `path`,
// creating it with `mode` (less the umask) when missing. A link at `path`
// is refused, never written through. When the file's last byte is not a
// line feed, one is written first, in the same write.
[[nodiscard]] std::expected<void, AppendError> append_lines(const std::filesystem::path& path, std::string_view lines,
                                                           unsigned mode);

}  // namespace base
