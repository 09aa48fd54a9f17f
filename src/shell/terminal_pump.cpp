// The output pump: every frame, every shell tab's output goes from its
// link into the terminal model, with the side channels read on the way,
// and what the model answers goes back to the shell.
#include "shell/terminal_pump.hpp"

#include "base/log.hpp"
#include "shell/cwd_report.hpp"
#include "shell/output_report.hpp"
#include "shell/scrollback_filter.hpp"
#include "shell/shell_session.hpp"
#include "shell/typed_text.hpp"

#include <algorithm>

namespace tolvane {
namespace {

const log::Target logger{"tolvane::tab"};
const log::Target pty_logger{"tolvane::pty"};

// How much output one pump takes at most. Everything queued is drained
// each frame, but a program that writes faster than the model reads would
// otherwise keep one pump running forever; the rest waits for the next
// frame, which the pump asks for. A quarter of the reader's queue: a frame
// stays short in a flood while the queue still has room for what arrives
// as it draws.
constexpr std::size_t kPumpBudget = pty::kDefaultOutputCapacity / 4;

std::optional<std::string> next_chunk(PtyLink& link) {
  if (auto* local = std::get_if<LocalPty>(&link)) {
    if (!local->session) return std::nullopt;
    return local->session->try_receive();
  }
  auto& console = std::get<ConsoleLink>(link);
  if (!console.backend) return std::nullopt;
  return console.backend->try_receive_output();
}

bool link_ended(PtyLink& link) {
  if (auto* local = std::get_if<LocalPty>(&link)) return !local->session || local->session->ended();
  auto& console = std::get<ConsoleLink>(link);
  return !console.backend || console.backend->ended();
}

void take_chunk(Tab& tab, ShellSession& shell, std::string chunk, Instant now) {
  tab.last_output = now;
  if (shell.pictures && !passes_pictures_untouched(*shell.pictures, chunk)) {
    std::string passed;
    std::vector<PictureEvent> events;
    filter_pictures(*shell.pictures, chunk, passed, events);
    apply_picture_events(*shell.pictures, events);
    chunk = std::move(passed);
  }
  if (auto folder = scan_cwd_reports(shell.osc7_tail, chunk)) {
    if (shell.observer && folder != tab.cwd) send_tab_signal(shell.observer, FolderChanged{*folder});
    tab.cwd = std::move(*folder);
    shell.cwd_reported = true;
  }
  if (shell.observer) send_tab_signal(shell.observer, output_report(chunk));
  shell.terminal.feed(chunk);
}

void replay_if_due(Tab& tab, ShellSession& shell, Instant now) {
  auto due_in = replay_due_in(tab, now);
  if (!due_in || *due_in > std::chrono::steady_clock::duration::zero()) return;
  std::string command = std::move(shell.pending_replay->first);
  shell.pending_replay.reset();
  // Ctrl-U empties the prompt line first. A saved command could hold a
  // line end or other controls that would run or alter it: they are left
  // out, so the user decides whether to run it. Only a resumed agent
  // session, which the user chose to have run, ends in one line end, and
  // that one becomes the Enter that runs it.
  const bool run = command.ends_with('\n');
  std::string typed = strip_typed_controls(command);
  typed.insert(typed.begin(), '\x15');
  if (run) typed += '\r';
  pty_write(shell.link, typed);
  logger.info("tab {} :: replaying last command ({} bytes)", tab.id, typed.size() - 1);
}

void handle_model_reports(Tab& tab, ShellSession& shell, Instant now) {
  if (std::string replies = shell.terminal.take_replies(); !replies.empty()) pty_write(shell.link, replies);
  for (vt::Event& event : shell.terminal.take_events()) {
    if (event.kind == vt::EventKind::Title) tab.title = std::move(event.text);
    else if (event.kind == vt::EventKind::Bell) tab.bell_at = now;
  }
}

}  // namespace

std::optional<std::chrono::steady_clock::duration> replay_due_in(const Tab& tab, Instant now) {
  const ShellSession* shell = tab.shell();
  if (!shell || !shell->pending_replay) return std::nullopt;
  using Duration = std::chrono::steady_clock::duration;
  const Instant floor = shell->pending_replay->second;
  const Instant started = floor - replay_floor;
  const Instant latest = started + replay_ceiling;
  if (now >= latest) return Duration::zero();
  if (now < floor) return floor - now;
  // Nothing drawn yet: the first output wakes a frame by itself.
  if (tab.last_output <= started) return latest - now;
  const Instant quiet_from = tab.last_output + replay_quiet;
  if (now >= quiet_from) return Duration::zero();
  return std::min<Duration>(quiet_from - now, latest - now);
}

void pump_terminal_output(Tab& tab) {
  ShellSession* shell = tab.shell();
  if (!shell) return;
  Instant now = std::chrono::steady_clock::now();
  replay_if_due(tab, *shell, now);

  std::size_t taken = 0;
  while (taken < kPumpBudget) {
    auto chunk = next_chunk(shell->link);
    if (!chunk) break;
    taken += chunk->size();
    take_chunk(tab, *shell, std::move(*chunk), now);
  }
  if (taken >= kPumpBudget && shell->waker) shell->waker();

  if (!tab.exited && link_ended(shell->link)) {
    if (auto* local = std::get_if<LocalPty>(&shell->link); local && local->session)
      if (auto error = local->session->read_error()) pty_logger.debug("pty reader closed: {}", *error);
    logger.info("tab {} backend exited (shell ended / console closed)", tab.id);
    tab.exited = true;
  }
  handle_model_reports(tab, *shell, now);
}

void put_back_restored_output(Tab& tab) {
  ShellSession* shell = tab.shell();
  if (!shell || !shell->restored_output) return;
  std::string bytes = std::move(*shell->restored_output);
  shell->restored_output.reset();
  // Earlier output sat in a file between runs: only text, line breaks and
  // colours reach the model, and whatever it would answer or announce is
  // dropped, so nothing of it reaches the new shell.
  std::string safe = filter_restored_output(bytes);
  shell->terminal.feed(safe);
  shell->terminal.take_replies();
  shell->terminal.take_events();
  logger.info("tab {} :: put back {} bytes of earlier output", tab.id, bytes.size());
}

}  // namespace tolvane
