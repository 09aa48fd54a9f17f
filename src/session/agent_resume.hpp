// Bringing a coding-agent session back in a restored shell tab: the user's
// resume choice ("run", "type" or "off") and the command typed at the new
// shell's prompt, built only from checked pieces of the saved command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session/agent_sessions.hpp"
#include "state/session.hpp"

namespace tolvane {

enum class ResumeChoice : std::uint8_t {
  Run = 0,   // type the resume command and a newline: it runs
  Type = 1,  // type it without the newline: it waits for Enter
  Off = 2,   // type no resume command
};

// "ask"/"type" give Type, "no"/"off"/"false"/"never" give Off, anything else
// Run; white space around and ASCII case do not matter.
ResumeChoice parse_resume_choice(std::string_view text);

// The word the setting is written back as: "run", "type" or "off".
std::string_view resume_choice_word(ResumeChoice choice);

// What the settings page shows for the choice.
std::string_view resume_choice_label(ResumeChoice choice);

// The saved last command as a restored tab keeps and types it: control
// characters removed (a saved line break must not run anything), none when
// what is left is blank or only stray escape-sequence tails such as "[A".
std::optional<std::string> restorable_last_command(const std::optional<std::string>& last_command);

// "claude{flags} --resume {id}" for a resume block that names "claude" with
// a session id of 1 to 128 ASCII letters, digits, "-" or "_"; none
// otherwise. The flags are the known ones carried from a saved command that
// starts with "claude", each value checked and every carried word quoted for
// the shell where it needs it; any unknown word or bad value carries none.
std::optional<std::string> resume_command(const ResumeSnapshot& resume,
                                          const std::optional<std::string>& last_command);

// What a restored shell tab is started with.
struct ShellResumePlan {
  std::string typed;                        // text typed at the prompt, maybe empty
  std::optional<std::string> last_command;  // the tab's last command
  std::optional<ShellAgentSession> session; // its agent-session entry, not running
};

// The restore's decision for one saved shell: the resume command (with a
// newline under Run) when one can be built and the choice is not Off, else
// the restorable last command without a newline. `tab_id` is the id the tab
// will get, for the log line of a resumed session.
ShellResumePlan plan_shell_resume(ResumeChoice choice, const std::optional<ResumeSnapshot>& resume,
                                  const std::optional<std::string>& last_command,
                                  std::uint64_t tab_id);

}  // namespace tolvane
