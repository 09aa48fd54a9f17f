// The companion's two ways of running a command on the user's computer:
// `terminal`, a structured run whose result the model reads, and `shell`,
// a plain run shown to the user. Both go through the destructive-command
// gate with the whole invocation, hold what it escalates for the user's
// click, run the command through a POSIX shell with "-c" in a process
// group of its own, and answer with a `ToolOutcome`.
#pragma once

#include "daemon/toolbelt.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::daemon {

struct GateState;  // daemon/gate.hpp

// A `terminal` call with the executor's defaults filled in.
struct TerminalRequest {
  std::string command;
  std::optional<std::string> stdin_text;  // present, even empty: a pipe
  std::uint64_t timeout_secs = 60;        // clamped to 1..600 by the run
  std::optional<std::string> cwd;         // absent: the process's folder
  std::optional<std::map<std::string, std::string>> env;
  bool strip_ansi = true;
  std::string shell = "sh";
  std::optional<std::string> purpose;
};

// The request a `terminal` call comes to: 60 s, stripping and "sh" when
// absent; the call's folder with a leading "~/" put in the home folder,
// else `context_cwd` (the active tab's folder).
TerminalRequest terminal_request(const Terminal& call, const std::optional<std::string>& context_cwd);

// Runs a `terminal` request on the caller's thread until it ends or its
// time limit passes. Without `clicked` a command the gate escalates comes
// back with `needs_click` and the exact invocation, unrun; a denied one is
// refused even clicked. Without a gate only its pattern table judges, and
// nothing runs unclicked.
ToolOutcome run_terminal_command(const TerminalRequest& request, GateState* gate, bool clicked);

// Runs one command with "sh -c" in `cwd` (else the process's folder),
// output and errors in one block, within 60 s and 64 KiB per stream. It
// never runs without the user's click; the gate may still refuse it.
ToolOutcome run_shell_command(std::string_view command, const std::optional<std::string>& cwd,
                              const std::optional<std::string>& purpose, GateState* gate, bool clicked);

// How much of each captured stream is shown; one byte more is kept so
// that a cut can be told.
inline constexpr std::size_t shown_stream_bytes = 65'536;

struct CleanedStream {
  std::string text;
  bool truncated = false;
};

// The first 65,536 bytes as UTF-8 (invalid sequences replaced), with
// terminal control sequences and carriage returns taken out when
// `strip_ansi` is set.
CleanedStream clean_stream_output(std::string_view bytes, bool strip_ansi);

// The shells a command may name: others could run anything as "-c" text.
bool shell_allowed(std::string_view shell);

// The one text the gate judges and its cache keys on (beside the working
// folder, which the gate takes on its own): the command, then the shell,
// the extra variables (secret-looking values hidden) and the input, each
// on lines of their own.
std::string invocation_text(std::string_view command, std::string_view shell,
                            const std::optional<std::map<std::string, std::string>>& env,
                            const std::optional<std::string>& stdin_text);

// True for a variable no child of the companion inherits: names ending in
// _API_KEY, _TOKEN or _PAT, and the program's own cloud credentials.
bool withheld_variable(std::string_view name);

// The process's environment without the withheld variables, then `extra`
// (each entry replacing a variable of its name), as "NAME=value".
std::vector<std::string> child_environment(const std::optional<std::map<std::string, std::string>>& extra);

}  // namespace tolvane::daemon
