// Replacing a file whole: the bytes go to a private temporary file in the
// same folder, reach the disk, and are renamed over the target, so a
// reader sees the old file or the new one, never half of either, even
// after a crash or a power cut. The one writer every part of the program
// and its libraries uses.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace base {

enum class AtomicWriteFailure {
  Create,       // the temporary file could not be made
  Write,        // writing the bytes failed
  Flush,        // the bytes did not reach the disk
  Close,        // closing the temporary file failed
  Rename,       // the temporary file could not replace the target
  FlushFolder,  // the target is replaced but the rename may not survive a crash
};

struct AtomicWriteError {
  AtomicWriteFailure reason{};
  std::filesystem::path temporary;  // the temporary file (the target for FlushFolder)
  int system_error = 0;             // errno of the failing call
  std::string message;              // "could not write <temporary>: <reason>"
};

// Owner read and write, nothing for anyone else.
inline constexpr unsigned private_file_mode = 0600;

// Replaces `target` with `bytes`, with `mode` but never more open than
// owner read and write (a caller may narrow it, as for a file the user
// made read-only).
// A link at `target` is replaced by the file, never written through; a
// caller that wants to keep a user's link resolves it first. On failure
// the target is untouched (except after FlushFolder, see above) and the
// temporary file is removed.
[[nodiscard]] std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target,
                                                                           std::span<const std::byte> bytes,
                                                                           unsigned mode = private_file_mode);
[[nodiscard]] std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target,
                                                                           std::string_view text,
                                                                           unsigned mode = private_file_mode);

// The same replacement for a file that is the user's, not the program's
// (one the companion writes on the user's behalf): a regular file already
// at `target` keeps its permission bits, so a script stays executable and
// a shared file stays shared; a new file gets what any new file gets, 0666
// less the umask. Links at `target` are replaced as above.
[[nodiscard]] std::expected<void, AtomicWriteError> write_user_file_atomically(const std::filesystem::path& target,
                                                                                std::string_view text);

// True for a name this writer gives its temporary files:
// ".<target name>.<process id>-<number>.atomic-tmp".
[[nodiscard]] bool is_atomic_temporary_name(std::string_view name);

// Removes the temporary files a writer killed mid-save left in `folder`
// (recognised by their name alone, and only when the process that made
// them is gone, or carries this process's own id, which must then be an
// earlier run's). Call it at start, before this process writes there.
// Returns how many went; a folder that cannot be read removes nothing.
std::size_t remove_stale_atomic_temporaries(const std::filesystem::path& folder);

}  // namespace base
