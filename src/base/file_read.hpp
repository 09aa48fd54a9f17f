// Reading a state or settings file whole without ever blocking on it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tolvane {

// What becomes of a link that is the path's last component: followed, or
// refused (ELOOP) for a caller that resolved the path itself and must read
// the very file it judged, not one a link put there since.
enum class FinalLink { Follow, Refuse };

// The file's bytes, or the system's error number. Opened non-blocking, so a
// FIFO planted under the file's name reads as empty instead of hanging the
// caller; regular files ignore the flag.
[[nodiscard]] std::expected<std::string, int> read_file_nonblocking(const std::filesystem::path& path,
                                                                    FinalLink final_link = FinalLink::Follow);

}  // namespace tolvane
