// Building a shell tab: the user's shell on a new pseudo-terminal, with
// the reader and waiter threads that serve it, and the small questions
// asked of a running shell tab.
#pragma once

#include "shell/tab.hpp"
#include "shell/terminal_palette.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace tolvane {

// A complete shell tab, not yet placed anywhere: the configured shell
// (else $SHELL, else /bin/zsh) with TERM=xterm-256color and
// COLORTERM=truecolor, started in `cwd` when it is an existing folder,
// else in the home folder; 100 columns by 30 rows. A non-blank `replay`
// is put back on the prompt line 400 ms later. `waker` is called from the
// reader thread whenever output arrives. The error is the pseudo-terminal
// layer's text.
[[nodiscard]] std::expected<Tab, std::string> spawn_shell_tab(std::uint64_t id, Waker waker,
                                                              std::optional<std::string> cwd,
                                                              std::optional<std::string> replay, float font_size);

// The palette a new shell session copies from the current theme.
TerminalPalette terminal_palette_from_theme();

// True only for a local shell whose own process leads the terminal's
// foreground group, i.e. it sits at its prompt.
bool shell_is_foreground(const Tab& tab);

// Earlier output to feed into the model before any live output; ignored
// for other kinds and for empty bytes.
void set_restored_output(Tab& tab, std::string bytes);

// A per-process memo used when walking process trees: the caller's
// function computes a value once per process id.
struct ProcTable {
  std::unordered_map<std::int32_t, std::uint64_t> values;
  std::function<std::uint64_t(ProcTable&, std::int32_t)> compute;
};

std::uint64_t proc_info(ProcTable& table, std::int32_t pid);

}  // namespace tolvane
