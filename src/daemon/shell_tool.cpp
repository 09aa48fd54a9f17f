// Running the companion's commands: the gate's word on the whole
// invocation first, then a child in a process group of its own whose
// output two reader threads collect (capped, so the child never stalls on
// a full pipe) while a third writes its input, all held to the deadline:
// at the end the whole group is killed, so a background child holding a
// pipe cannot keep the call waiting.
#include "daemon/shell_tool.hpp"

#include "base/log.hpp"
#include "base/process.hpp"
#include "daemon/file_tools.hpp"
#include "daemon/gate.hpp"
#include "daemon/read_batch.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <ranges>
#include <system_error>
#include <thread>

extern char** environ;

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const log::Target logger{"tolvane::daemon::shell"};

// Kept per stream: one byte past what is shown tells a cut.
constexpr std::size_t kept_stream_bytes = shown_stream_bytes + 1;
// What a reader still takes from a pipe once told to stop, so the output
// the killed group left in it is kept, while a process that escaped the
// group and keeps writing cannot hold the reader forever.
constexpr std::size_t drain_bytes_after_stop = 4 * 1024 * 1024;
constexpr std::uint64_t shortest_limit_secs = 1;
constexpr std::uint64_t longest_limit_secs = 600;
// The `shell` tool has no limits of its own; it takes the terminal's.
constexpr std::uint64_t shell_limit_secs = 60;
// Log lines carry this much of an output; the whole goes to trace.
constexpr std::size_t logged_output_chars = 200;

constexpr std::array<std::string_view, 4> allowed_shells = {"sh", "bash", "dash", "zsh"};

// One descriptor that tells every helper thread of a run to finish.
class StopSignal {
public:
  StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~StopSignal() {
    if (fd_ >= 0) ::close(fd_);
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Never read back, so it stays readable for every waiter.
  void raise() const {
    const std::uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

private:
  int fd_;
};

// Waits until `fd` is ready for `events` or the stop is raised; false
// once stopped.
bool wait_ready(int fd, short events, const StopSignal& stop) {
  while (true) {
    pollfd fds[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents & POLLIN) return false;
    return true;
  }
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// A reader's whole life: until end of file, a read error, or the stop
// (after which what is already in the pipe is still taken).
void read_stream(int fd, const StopSignal& stop, std::string& into) {
  std::array<char, 4096> chunk;
  bool stopping = false;
  std::size_t after_stop = 0;
  while (true) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      if (into.size() < kept_stream_bytes) into.append(chunk.data(), std::min(got, kept_stream_bytes - into.size()));
      if (stopping && (after_stop += got) >= drain_bytes_after_stop) break;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || stopping) break;
    if (!wait_ready(fd, POLLIN, stop)) stopping = true;
  }
  ::close(fd);
}

// Writes the whole input unless the child stops reading or the stop is
// raised, then closes the pipe so the child sees its end. A child that
// closed its input must not kill the program with SIGPIPE: the signal is
// blocked on this thread and taken back afterwards.
void write_input(int fd, std::string_view text, const StopSignal& stop) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(fd, text.data() + at, std::min<std::size_t>(text.size() - at, 65'536));
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_ready(fd, POLLOUT, stop)) continue;
    break;
  }
  ::close(fd);
  const timespec now{0, 0};
  while (sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
  }
}

struct CapturedRun {
  std::string out, err;
  std::optional<ExitStatus> status;  // none: the status query failed, or killed at the deadline
  bool timed_out = false;
  std::uint64_t elapsed_ms = 0;
};

// Starts `argv` and collects its streams until it ends or `limit` passes;
// the error text when it cannot start.
std::expected<CapturedRun, std::string> run_captured(PipedChildRequest request, const std::optional<std::string>& input,
                                                     std::chrono::seconds limit) {
  const auto start = Clock::now();
  StopSignal stop;
  if (!stop.valid()) return std::unexpected(std::string(std::strerror(errno)));
  request.input_pipe = input.has_value();
  auto spawned = spawn_piped_child(request);
  if (!spawned) return std::unexpected(spawned.error().message);
  PipedChild& child = *spawned;

  CapturedRun run;
  std::vector<std::jthread> helpers;
  const int out_fd = child.take_output(), err_fd = child.take_error(), in_fd = child.take_input();
  try {
    helpers.emplace_back([&] {
      name_thread("shell:out");
      read_stream(out_fd, stop, run.out);
    });
    helpers.emplace_back([&] {
      name_thread("shell:err");
      read_stream(err_fd, stop, run.err);
    });
    if (in_fd >= 0)
      helpers.emplace_back([&] {
        name_thread("shell:in");
        write_input(in_fd, *input, stop);
      });
  } catch (const std::system_error& failure) {
    // Descriptors whose thread never started are closed here.
    const std::size_t started = helpers.size();
    for (std::size_t i = started; i < 3; ++i) {
      const int fd = i == 0 ? out_fd : i == 1 ? err_fd : in_fd;
      if (fd >= 0) ::close(fd);
    }
    child.kill_group();
    (void)child.reap();
    stop.raise();
    return std::unexpected(std::string(failure.what()));
  }

  auto waited = child.wait_until(start + limit);
  if (!waited) logger.warn("daemon shell :: waiting for pid {} failed: {}", child.pid(), waited.error().message);
  else if (!*waited) run.timed_out = true;
  else run.status = **waited;
  // Whatever the child left running in its group goes with it, before the
  // child is reaped and its group id could be given to another.
  child.kill_group();
  (void)child.reap();
  stop.raise();
  for (auto& helper : helpers) helper.join();

  const auto elapsed = Clock::now() - start;
  run.elapsed_ms = elapsed.count() < 0 ? 0
                                        : static_cast<std::uint64_t>(
                                              std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return run;
}

std::string current_folder() {
  std::error_code error;
  const fs::path here = fs::current_path(error);
  return error || here.empty() ? std::string(".") : here.string();
}

// Values of variables whose names suggest a secret never reach the gate's
// model, the chat or a log. Short words count only as a whole part of the
// name, so PATH and PWD stay visible.
bool secret_looking(std::string_view name) {
  if (withheld_variable(name)) return true;
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (std::string_view word : {"KEY", "TOKEN", "SECRET", "PASSW", "PASSPHRASE", "CREDENTIAL"})
    if (upper.find(word) != std::string::npos) return true;
  for (std::string_view part : std::views::split(std::string_view(upper), '_') | std::views::transform([](auto r) {
                                 return std::string_view(r.begin(), r.end());
                               }))
    if (part == "PAT" || part == "PASS" || part == "PW") return true;
  return false;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Input a shell would read differently from what the gate judged: a NUL
// ends a C string early, and a variable name holding "=" sets another
// variable than the one named.
std::optional<std::string> malformed_part(std::string_view command, const std::optional<std::string>& cwd,
                                          const std::optional<std::map<std::string, std::string>>& env) {
  if (has_nul(command)) return "the command holds a NUL byte";
  if (cwd && has_nul(*cwd)) return "the working folder holds a NUL byte";
  if (env)
    for (const auto& [name, value] : *env) {
      if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
        return fmt::format("`{}` is not a variable name", base::utf8_lossy(name));
      if (has_nul(value)) return fmt::format("the value of {} holds a NUL byte", name);
    }
  return std::nullopt;
}

// The gate's word: none when the command may run now, else the outcome
// to return instead. `always_ask` holds even an allowed command for the
// click.
std::optional<ToolOutcome> gate_outcome(std::string_view label, const std::string& invocation, GateState* gate,
                                        const std::string& working_folder, bool clicked, bool always_ask) {
  std::string why;
  if (gate) {
    const CommandVerdict verdict = destructive_gate(*gate, invocation, working_folder);
    const std::string detail = fmt::format("{} (source: {}, confidence {:.2f})", verdict.reason,
                                           source_word(verdict.source), verdict.confidence);
    if (verdict.decision == GateDecision::Deny) {
      logger.info("daemon shell :: {} refused: {}", label, detail);
      return ToolOutcome{fmt::format("{}: refused — {}", label, detail), false, false};
    }
    if (verdict.decision == GateDecision::Escalate) why = "escalated: " + detail;
    else if (always_ask) why = fmt::format("{} commands run only when you click", label);
  } else {
    if (auto refusal = destructive_gate_check(invocation, nullptr, working_folder, label)) {
      logger.info("daemon shell :: {}", *refusal);
      return ToolOutcome{*refusal, false, false};
    }
    why = "no gate is here to judge it";
  }
  if (why.empty() || clicked) return std::nullopt;
  logger.info("daemon shell :: {} held for a click: {}", label, why);
  return ToolOutcome{fmt::format("{}: {} — {}\n{}\n# cwd: {}", label, needs_click_text, why, invocation, working_folder),
                     false, true};
}

std::string exit_text(const CapturedRun& run, std::uint64_t limit_secs) {
  if (run.timed_out) return fmt::format("killed · timed out after {}s", limit_secs);
  if (!run.status) return "exit ?";
  if (run.status->how == ExitStatus::How::Signalled) return "killed by signal";
  return fmt::format("exit {}", run.status->value);
}

bool succeeded(const CapturedRun& run) {
  return !run.timed_out && run.status && run.status->how == ExitStatus::How::Exited && run.status->value == 0;
}

// What a command printed may hold anything it read: only its first line,
// cut, goes to the log above trace.
void log_result(std::string_view label, std::string_view command, std::string_view exit, std::string_view output,
                const std::string& text) {
  logger.info("daemon shell :: {} `{}` → {} · {}", label, first_line_preview(command, logged_output_chars), exit,
              first_line_preview(output, logged_output_chars));
  logger.trace("daemon shell :: {} output:\n{}", label, text);
}

std::string header_of(std::string_view mark, std::string_view command, const std::optional<std::string>& purpose) {
  std::string header = fmt::format("{}{}", mark, command);
  if (purpose && !purpose->empty()) header += fmt::format("  ({})", *purpose);
  return header;
}

}  // namespace

bool shell_allowed(std::string_view shell) {
  return std::find(allowed_shells.begin(), allowed_shells.end(), shell) != allowed_shells.end();
}

bool withheld_variable(std::string_view name) {
  return name.ends_with("_API_KEY") || name.ends_with("_TOKEN") || name.ends_with("_PAT") ||
         name == "AWS_ACCESS_KEY_ID" || name == "AWS_SECRET_ACCESS_KEY";
}

std::vector<std::string> child_environment(const std::optional<std::map<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view line(*entry);
    const std::string_view name = line.substr(0, line.find('='));
    if (withheld_variable(name)) continue;
    if (extra && extra->contains(std::string(name))) continue;
    env.emplace_back(line);
  }
  if (extra)
    for (const auto& [name, value] : *extra) env.push_back(name + "=" + value);
  return env;
}

std::string invocation_text(std::string_view command, std::string_view shell,
                            const std::optional<std::map<std::string, std::string>>& env,
                            const std::optional<std::string>& stdin_text) {
  // Context goes on comment lines, which the gate's rules read as no
  // command of their own; the input follows as lines a shell would run,
  // since a shell fed it runs exactly them. The folder stays out: the gate
  // takes it on its own, and a folder named after a dangerous word would
  // otherwise refuse everything run in it.
  std::string text = fmt::format("{}\n# shell: {}", command, shell);
  if (env && !env->empty()) {
    text += "\n# env:";
    for (const auto& [name, value] : *env)
      text += fmt::format(" {}={}", name, secret_looking(name) ? "(hidden)" : value);
  }
  if (stdin_text) text += "\n# stdin:\n" + *stdin_text;
  return text;
}

CleanedStream clean_stream_output(std::string_view bytes, bool strip_ansi) {
  CleanedStream cleaned;
  cleaned.truncated = bytes.size() > shown_stream_bytes;
  std::string text = base::utf8_lossy(bytes.substr(0, shown_stream_bytes));
  if (!strip_ansi) {
    cleaned.text = std::move(text);
    return cleaned;
  }
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '\r') {
      if (i + 1 < n && text[i + 1] == '\n') {
        out += '\n';
        i += 2;
      } else {
        i += 1;
      }
      continue;
    }
    if (c != '\x1b') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 == n) {  // a lone escape at the very end stays
      out += c;
      break;
    }
    const char next = text[i + 1];
    if (next == '(' || next == ')' || next == '*' || next == '+') {
      i = std::min(n, i + 3);
    } else if (next == '[') {
      std::size_t j = i + 2;
      while (j < n && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
      i = j < n ? j + 1 : n;
    } else if (next == ']') {
      std::size_t j = i + 2;
      while (j < n && text[j] != '\x07' && !(text[j] == '\x1b' && j + 1 < n && text[j + 1] == '\\')) ++j;
      i = j >= n ? n : text[j] == '\x07' ? j + 1 : j + 2;
    } else {
      i += 2;
    }
  }
  cleaned.text = base::utf8_lossy(out);
  return cleaned;
}

TerminalRequest terminal_request(const Terminal& call, const std::optional<std::string>& context_cwd) {
  TerminalRequest request;
  request.command = call.command;
  request.stdin_text = call.stdin_text;
  request.timeout_secs = call.timeout_secs.value_or(60);
  request.cwd = context_cwd;
  if (call.cwd) request.cwd = expand_home(*call.cwd).string();
  request.env = call.env;
  request.strip_ansi = call.strip_ansi.value_or(true);
  request.shell = call.shell.value_or("sh");
  request.purpose = call.purpose;
  return request;
}

ToolOutcome run_terminal_command(const TerminalRequest& request, GateState* gate, bool clicked) {
  const std::string command(base::trim_white_space(request.command));
  if (command.empty()) return {"terminal: empty command", false, false};
  if (auto problem = malformed_part(command, request.cwd, request.env))
    return {fmt::format("terminal: {}", *problem), false, false};
  const std::string shell = request.shell.empty() ? std::string("sh") : request.shell;
  if (!shell_allowed(shell))
    return {fmt::format("terminal: the shell `{}` is not allowed; use sh, bash, dash or zsh",
                        base::utf8_lossy(shell)),
            false, false};

  const std::string folder = request.cwd ? *request.cwd : current_folder();
  const std::string invocation = invocation_text(command, shell, request.env, request.stdin_text);
  if (auto held = gate_outcome("terminal", invocation, gate, folder, clicked, false)) return *held;

  const std::uint64_t limit = std::clamp(request.timeout_secs, shortest_limit_secs, longest_limit_secs);
  const auto program = find_program(shell);
  if (!program) return {fmt::format("terminal: spawn failed: {}", std::strerror(ENOENT)), false, false};
  PipedChildRequest spawn{{*program, "-c", command}, folder, child_environment(request.env), false};
  auto run = run_captured(std::move(spawn), request.stdin_text, std::chrono::seconds(limit));
  if (!run) return {fmt::format("terminal: spawn failed: {}", run.error()), false, false};

  const CleanedStream out = clean_stream_output(run->out, request.strip_ansi);
  const CleanedStream err = clean_stream_output(run->err, request.strip_ansi);
  const std::string exit = exit_text(*run, limit);
  std::string text = header_of("⌬ ", command, request.purpose) + "\n";
  text += fmt::format("cwd: {} · {} · duration {}ms", folder, exit, run->elapsed_ms);
  if (out.truncated) text += " · stdout truncated";
  if (err.truncated) text += " · stderr truncated";
  text += "\n";
  for (const auto& [title, stream] : {std::pair{"=== STDOUT ===", &out}, std::pair{"=== STDERR ===", &err}}) {
    text += fmt::format("{}\n", title);
    if (stream->text.empty()) text += "(empty)\n";
    else text += stream->text.ends_with('\n') ? stream->text : stream->text + "\n";
  }
  log_result("terminal", command, exit, out.text.empty() ? err.text : out.text, text);
  return {std::move(text), succeeded(*run), false};
}

ToolOutcome run_shell_command(std::string_view command_text, const std::optional<std::string>& cwd,
                              const std::optional<std::string>& purpose, GateState* gate, bool clicked) {
  const std::string command(base::trim_white_space(command_text));
  if (command.empty()) return {"shell: empty command", false, false};
  if (auto problem = malformed_part(command, cwd, std::nullopt)) return {fmt::format("shell: {}", *problem), false, false};

  const std::string folder = cwd ? *cwd : current_folder();
  const std::string invocation = invocation_text(command, "sh", std::nullopt, std::nullopt);
  if (auto held = gate_outcome("shell", invocation, gate, folder, clicked, true)) return *held;

  const auto program = find_program("sh");
  if (!program) return {fmt::format("shell: spawn failed: {}", std::strerror(ENOENT)), false, false};
  PipedChildRequest spawn{{*program, "-c", command}, folder, child_environment(std::nullopt), false};
  auto run = run_captured(std::move(spawn), std::nullopt, std::chrono::seconds(shell_limit_secs));
  if (!run) return {fmt::format("shell: spawn failed: {}", run.error()), false, false};

  const CleanedStream out = clean_stream_output(run->out, false);
  const CleanedStream err = clean_stream_output(run->err, false);
  std::string block = out.text;
  if (!err.text.empty()) {
    if (!block.empty() && !block.ends_with('\n')) block += '\n';
    block += "[stderr]\n" + err.text;
  }
  std::string exit = exit_text(*run, shell_limit_secs);
  if (out.truncated) exit += " · stdout truncated";
  if (err.truncated) exit += " · stderr truncated";
  const std::string header = header_of("$ ", command, purpose);
  std::string text = block.empty() ? fmt::format("{}\ncwd: {} · {}\n(no output)", header, folder, exit)
                                   : fmt::format("{}\ncwd: {} · {}\n---\n{}", header, folder, exit, block);
  log_result("shell", command, exit, block, text);
  return {std::move(text), succeeded(*run), false};
}

}  // namespace tolvane::daemon
