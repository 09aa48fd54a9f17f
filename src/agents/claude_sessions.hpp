// Claude Code's own records of its running sessions, read from the
// "sessions" folder of its configuration folder. Read only: tolvane never
// writes there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::agents {

struct ClaudeSession {
  std::string session_id;  // 1 to 128 ASCII letters, digits, "-" or "_"
  std::string name;        // `name`, else the last component of `cwd`; may be empty
  std::int64_t pid = 0;    // 0 when the record has none
  std::string kind;        // empty when the record has none
  // Status fields as the record gives them (numbers as their decimal text).
  std::optional<std::string> status;
  std::optional<std::string> updated_at;
  std::optional<std::string> started_at;
};

// CLAUDE_CONFIG_DIR when set and not empty, else "~/.claude"; none without
// a home folder.
std::optional<std::filesystem::path> claude_config_dir();

// The records of the "*.json" files in `<dir>/sessions`, in file-name order.
// Files that cannot be read or parsed, that are not objects, or whose
// session id is missing or not of the allowed form are skipped.
std::vector<ClaudeSession> read_claude_sessions(const std::filesystem::path& dir);

}  // namespace tolvane::agents
