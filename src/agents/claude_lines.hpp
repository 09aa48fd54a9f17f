// The coding agent's on-disk conventions that the readers and the narrator
// share: where a session's transcript lies, how its helpers' transcripts
// are found, millisecond times, whether a transcript line was typed by a
// person, a prompt's headline, and whether a shell command commits or
// pushes with git.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_text.hpp"

namespace tolvane::agents {

// Session ids name files; only these characters make a path safe.
bool valid_session_id(std::string_view id);

// "<folder>/projects/<cwd with every non-alphanumeric as ->/<id>.jsonl";
// a character beyond U+FFFF becomes "--".
std::filesystem::path transcript_path(const std::filesystem::path& folder, std::string_view cwd,
                                      std::string_view session_id);

struct SubagentTranscript {
  std::filesystem::path path;
  std::string id;
  std::filesystem::file_time_type modified;
};

// Appends every regular file "agent-<1..128 bytes>.jsonl" of the folder (a
// symbolic link is not followed), in listing order; an unreadable folder
// adds nothing.
void list_subagent_transcripts(const std::filesystem::path& folder, std::vector<SubagentTranscript>& out);

// Milliseconds since 1970 as any JSON number; none for other values.
std::optional<UtcTime> millis_to_time(const nlohmann::json* value);

// Whether a person typed the user line (not the tool, not a summary).
bool is_human_prompt(const nlohmann::json& line);

// The first non-blank line, words joined by one blank, at most 300
// characters; none for tags the tool inserts and interruption notes.
std::optional<std::string> prompt_headline(std::string_view text);

// Whether a shell command line runs `git commit` or `git push`, read the
// way a POSIX shell splits it.
bool is_git_commit_or_push(std::string_view command);

}  // namespace tolvane::agents
