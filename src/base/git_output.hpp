// Asking git about a folder: the current branch, the last commits, the
// changed files. Runs git directly (never through a shell) with a time
// limit, no terminal prompt, no pager and no repository-run helpers.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

// The longest a git query may take before it is killed.
inline constexpr std::chrono::seconds git_output_limit{10};

// What `git <args…>` printed in `folder`, as UTF-8 (invalid bytes become
// U+FFFD) with trailing white space removed; none when git cannot be found
// or started, fails, or runs past the limit. Standard error is discarded.
std::optional<std::string> git_output(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit = git_output_limit);

}  // namespace tolvane
