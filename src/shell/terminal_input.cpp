// Input to a shell tab: the typed line is followed byte by byte (so the
// last command can be saved and replayed), then bytes are written, text
// pasted (bracketed when the program asked) or the selection copied.
#include "shell/terminal_input.hpp"

#include "base/log.hpp"
#include "shell/shell_session.hpp"

#include <base/utf8.hpp>

namespace tolvane {
namespace {

const log::Target logger{"tolvane::tab"};

void follow_line(LineCapture& line, std::string_view bytes, bool pasted) {
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    bool line_end = c == '\r' || c == '\n';
    if (line.escape != 0 && !line_end) {
      switch (line.escape) {
        case 1: line.escape = c == 0x1b ? 1 : c == 'O' ? 3 : c == '[' ? 2 : 0; break;
        case 2: if (c >= 0x40 && c <= 0x7e) line.escape = 0; break;
        default: line.escape = 0; break;
      }
      continue;
    }
    line.escape = 0;
    if (line_end) {
      if (!line.current.empty() && ::base::is_valid_utf8(line.current)) {
        line.submitted = std::move(line.current);
        line.submitted_typed = line.typed;
        line.submitted_pasted = line.pasted;
      }
      line.current.clear();
      line.typed = line.pasted = false;
    } else if (c == 0x08 || c == 0x7f) {
      if (!line.current.empty()) line.current.pop_back();
    } else if (c == 0x15) {
      line.current.clear();
    } else if (c == 0x1b) {
      line.escape = 1;
    } else if (c >= 0x20) {
      line.current.push_back(ch);
      (pasted ? line.pasted : line.typed) = true;
    }
  }
}

// Whether the shell itself owns the terminal, so a typed line is its
// command and not input to a program it runs.
bool shell_owns_terminal(const Tab& tab, const ShellSession& shell) {
  if (const auto* console = std::get_if<ConsoleLink>(&shell.link))
    return console->backend && console->backend->shell_owns_terminal();
  const auto& local = std::get<LocalPty>(shell.link);
  if (!local.pid || !local.session) return true;
  auto leader = local.session->foreground_leader();
  if (leader && static_cast<std::uint32_t>(*leader) != *local.pid) {
    logger.trace("tab {} :: skipped last_command capture — child process owns tty", tab.id);
    return false;
  }
  return true;
}

void take_submitted(Tab& tab, ShellSession& shell) {
  if (!shell.line.submitted) return;
  std::string command = std::move(*shell.line.submitted);
  shell.line.submitted.reset();
  if (!shell_owns_terminal(tab, shell)) return;
  logger.debug("tab {} :: captured last_command ({} bytes)", tab.id, command.size());
  // A line wholly pasted reached the companion with its paste; one the
  // user finished by hand goes as a command, marked when a paste is in it.
  if (shell.observer && shell.line.submitted_typed)
    send_tab_signal(shell.observer, CommandCaptured{command, 0, shell.line.submitted_pasted});
  tab.last_command = std::move(command);
}

// Line ends as the Enter key sends them: CR LF and lone LF become CR.
std::string line_ends_as_enter(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out.push_back('\r');
      ++i;
    } else if (text[i] == '\n') {
      out.push_back('\r');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void paste(ShellSession& shell, const std::string& text) {
  if (!shell.terminal.modes().bracketed_paste) {
    pty_write(shell.link, line_ends_as_enter(text));
    return;
  }
  // The text cannot end the bracket early.
  std::string body = text;
  for (std::size_t at; (at = body.find("\x1b[201~")) != std::string::npos;) body.erase(at, 6);
  std::string bracketed;
  bracketed.reserve(body.size() + 12);
  bracketed.append("\x1b[200~").append(body).append("\x1b[201~");
  pty_write(shell.link, bracketed);
}

bool copy_selection(const Tab& tab, ShellSession& shell, const ClipboardWriter& clipboard) {
  std::string text = shell.terminal.selection_text();
  if (text.empty()) return false;
  logger.debug("tab {} :: copied {} bytes to clipboard", tab.id, text.size());
  if (clipboard) clipboard(text);
  return true;
}

}  // namespace

void apply_terminal_input(Tab& tab, const ClipboardWriter& clipboard, const TerminalInput& input) {
  ShellSession* shell = tab.shell();
  if (!shell) return;
  if (input.kind == TerminalInput::Kind::Paste && shell->observer)
    send_tab_signal(shell->observer, TextPasted{std::string(::base::utf8_byte_prefix(input.data, pasted_text_limit))});
  if (input.kind == TerminalInput::Kind::Bytes || input.kind == TerminalInput::Kind::Paste) {
    follow_line(shell->line, input.data, input.kind == TerminalInput::Kind::Paste);
    take_submitted(tab, *shell);
  }
  switch (input.kind) {
    case TerminalInput::Kind::Bytes:
      shell->terminal.select_clear();
      pty_write(shell->link, input.data);
      break;
    case TerminalInput::Kind::Paste:
      shell->terminal.select_clear();
      paste(*shell, input.data);
      break;
    case TerminalInput::Kind::Copy:
      copy_selection(tab, *shell, clipboard);
      break;
    case TerminalInput::Kind::CopyOrInterrupt:
      if (copy_selection(tab, *shell, clipboard)) shell->terminal.select_clear();
      else pty_write(shell->link, "\x03");
      break;
  }
}

}  // namespace tolvane
