// The shell that a new terminal tab runs, and quoting for a POSIX shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

struct ShellCommand {
  std::string program;
  std::vector<std::string> args;
};

// Stores the user's `shell` setting, trimmed; an empty text clears it.
void set_shell_override(std::string_view shell);

// The command of a new terminal tab: the override, else $SHELL, else
// /bin/zsh when it exists, else the user database's shell, else /bin/sh.
ShellCommand default_shell();

// Quotes a text so that a POSIX shell reads it as one word.
std::string shell_quote(std::string_view text);

}  // namespace tolvane
