// The companion's file tools: reading, writing and deleting files on the
// user's computer, one path or a batch, each file reported on a line of
// its own. Paths are resolved before anything is judged or touched, and
// whatever could harm or reveal a secret waits for the user's click.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/tool_call.hpp"
#include "daemon/toolbelt.hpp"

namespace tolvane::daemon {

// The paths a call names: `path` first when it is not empty, then each
// entry of `paths` that is neither empty nor already in the list.
std::vector<std::string> tool_paths(const std::optional<std::string>& path,
                                    const std::optional<std::vector<std::string>>& paths);

// "~/rest" becomes the home folder joined with "rest" (unchanged when no
// home folder is found); every other text, a lone "~" too, is unchanged.
std::filesystem::path expand_home(std::string_view path);

// Where a path a call names really leads.
struct ResolvedPath {
  // The entry itself: absolute, ".." folded, every folder on the way to it
  // real (no link among them); its last component is not followed. What a
  // delete removes.
  std::filesystem::path entry;
  // Where the entry leads when it is a link (followed to the end, also when
  // the end does not exist yet), else the entry. What is read, written and
  // judged.
  std::filesystem::path target;
};

// Resolves `path` as the tools do: "~/" expanded, a relative path taken in
// `folder` (the tab's working folder; the program's own when none), ".."
// folded, the folders on the way made real with realpath as far as they
// exist. Fails with the system's error number (a folder on the way that is
// a file, a loop of links, a folder that cannot be searched).
[[nodiscard]] std::expected<ResolvedPath, int> resolve_tool_path(std::string_view path,
                                                                 const std::optional<std::string>& folder);

// Each tool reads its fields of the call, the tab's folder, the hot tile's
// checkout and whether a click started it from `context`. Unclicked, a call
// that could do harm does nothing and answers with `needs_click` set:
// "<tool>: needs your click — <why>".

// Reads files whole. Unclicked, a file under ~/.ssh, ~/.aws or ~/.gnupg or
// the program's config.toml waits for the click. Each file read is also
// recorded in `context.loaded_files` when there is one.
ToolOutcome read_file(const ReadFile& call, const ToolContext& context);

// Writes files whole through a temporary file renamed over the target, so a
// file holds its old contents or its new ones, never part of either.
// Unclicked, a write into the companion's or the configuration folder, a
// dotfile or a dot folder, anything under a .git folder, or anything
// outside the hot tile's checkout (or with no checkout known) waits for the
// click.
ToolOutcome write_file(const WriteFile& call, const ToolContext& context);

// The batch writer behind `write_file`, for a non-empty list of entries.
ToolOutcome write_files(const std::vector<FileWrite>& entries, const ToolContext& context);

// Removes files and empty folders; a link is removed itself, never what it
// leads to. Always waits for the click.
ToolOutcome delete_file(const DeleteFile& call, const ToolContext& context);

}  // namespace tolvane::daemon
