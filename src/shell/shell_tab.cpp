// The shell tab constructor and its helpers.
#include "shell/shell_tab.hpp"

#include "base/paths.hpp"
#include "config/theme.hpp"
#include "shell/shell.hpp"
#include "shell/shell_session.hpp"
#include "shell/tab_key.hpp"
#include "shell/terminal_pump.hpp"

#include <base/white_space.hpp>

#include <cstdlib>
#include <filesystem>

namespace tolvane {
namespace {

// Starts the user's shell on a pseudo-terminal, wraps it in a Tab and answers small questions
// about a running one. The process is spawned before any Tab exists, so a failure returns just the
// error text. The other tab functions reach the session through tab.shell() and give up when the
// tab is of another kind. kNewGrid must match the 30 rows by 100 columns ShellSession gives its
// model, because spawning sizes the pseudo-terminal and tab.grid but not the model.
constexpr GridSize kNewGrid{100, 30};

std::optional<std::string> home_text() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  if (auto dir = home_dir()) return dir->string();
  return std::nullopt;
}

// The error_code overload makes a missing or unreadable path count as false instead of throwing.
bool is_folder(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

}  // namespace

TerminalPalette terminal_palette_from_theme() {
  ThemeHandle theme = current_theme();
  TerminalPalette palette{};
  for (std::size_t i = 0; i < 16; ++i) palette[i] = theme->palette[i];
  palette[kPaletteForeground] = theme->term_fg;
  palette[kPaletteBackground] = theme->term_bg;
  palette[kPaletteCursor] = theme->cursor;
  palette[kPaletteSelection] = theme->selection_bg;
  return palette;
}

std::expected<Tab, std::string> spawn_shell_tab(std::uint64_t id, Waker waker, std::optional<std::string> cwd,
                                                 std::optional<std::string> replay, float font_size) {
  ShellCommand shell = default_shell();
  pty::Command command;
  command.program = shell.program;
  command.args = shell.args;
  command.env = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}};
  if (cwd && is_folder(*cwd)) command.cwd = *cwd;
  else if (auto home = home_text(); home && is_folder(*home)) command.cwd = *home;

  pty::Options options;
  options.size = pty::WindowSize{kNewGrid.rows, kNewGrid.cols, 0, 0};
  // Copied, not moved, because the same waker is moved into the payload below.
  options.on_output = waker;
  auto session = pty::Session::spawn(command, options);
  if (!session) return std::unexpected(session.error().message);

  Tab tab;
  tab.id = id;
  // Tab's constructor already made a session; emplace destroys it and returns the new holder, so
  // the reference is to the live one.
  ShellSession& payload = *tab.kind.emplace<TabPayload<ShellSession>>(make_tab_payload<ShellSession>());
  // Read before the next line moves the session away.
  std::uint32_t pid = (*session)->pid();
  payload.link = LocalPty{std::shared_ptr<pty::Session>(std::move(*session)), pid};
  payload.palette = terminal_palette_from_theme();
  payload.waker = std::move(waker);
  tab.title = "shell " + std::to_string(id);
  tab.key = new_tab_key();
  tab.cwd = cwd ? cwd : home_text();
  tab.last_output = std::chrono::steady_clock::now();
  tab.font_size = font_size;
  tab.grid = kNewGrid;
  if (replay && !::base::trim_white_space(*replay).empty())
    payload.pending_replay = std::pair{std::move(*replay), std::chrono::steady_clock::now() + replay_floor};
  return tab;
}

bool shell_is_foreground(const Tab& tab) {
  const ShellSession* shell = tab.shell();
  if (!shell) return false;
  const auto* local = std::get_if<LocalPty>(&shell->link);
  if (!local || !local->pid || !local->session) return false;
  auto leader = local->session->foreground_leader();
  // While a foreground job runs in its own process group, the leader differs from the shell's pid.
  // An unknown leader also gives false.
  return leader && static_cast<std::uint32_t>(*leader) == *local->pid;
}

void set_restored_output(Tab& tab, std::string bytes) {
  ShellSession* shell = tab.shell();
  if (!shell || bytes.empty()) return;
  shell->restored_output = std::move(bytes);
}

// The value is stored only after compute returns, so a compute that recurses must not come back to
// the same pid. Without a compute function 0 is stored, and setting one later does not replace it.
std::uint64_t proc_info(ProcTable& table, std::int32_t pid) {
  if (auto found = table.values.find(pid); found != table.values.end()) return found->second;
  std::uint64_t value = table.compute ? table.compute(table, pid) : 0;
  table.values.insert_or_assign(pid, value);
  return value;
}

}  // namespace tolvane
