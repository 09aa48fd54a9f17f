// Gathering a turn's context, and chat lines as prompts show them.
#include "daemon/turn_context.hpp"

#include "base/git_output.hpp"
#include "daemon/actions.hpp"
#include "daemon/companion.hpp"
#include "daemon/loaded_files.hpp"
#include "daemon/schedule.hpp"
#include "daemon/turn_effects.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <fmt/format.h>

#include <vector>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t tail_lines = 50;
constexpr std::size_t chat_lines = 8;
// Counted in characters by the UTF-8 helpers, not in bytes, so text outside ASCII gets the same
// allowance.
constexpr std::size_t body_chars = 1200;
constexpr std::size_t consent_chars = 400;

// The next line break at or after `from`: its position and length (0 and
// npos when there is none). LF, VT, FF, CR, U+0085, U+2028 and U+2029.
std::pair<std::size_t, std::size_t> next_break(std::string_view text, std::size_t from) {
  // Scans bytes. In UTF-8 U+0085 is C2 85, and U+2028 and U+2029 are E2 80 A8 and E2 80 A9; C2 and
  // E2 occur only as first bytes, so no match can begin inside another character. A CRLF would
  // count as two breaks, which is why the callers pass text through `without_crlf` first.
  for (std::size_t i = from; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') return {i, 1};
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return {i, 2};
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
      return {i, 3};
  }
  return {std::string_view::npos, 0};
}

std::string without_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Only a CR directly before an LF goes; a lone CR stays and later counts as a break of its own.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string default_schedule_text(const std::vector<ScheduleEntry>& entries) {
  if (entries.empty()) return "(nothing scheduled)";
  std::string out;
  for (const ScheduleEntry& entry : entries) {
    if (!out.empty()) out += '\n';
    const std::string what = std::visit(
        [](const auto& kind) -> std::string {
          using T = std::decay_t<decltype(kind)>;
          // The last branch takes every other kind and needs it to have a `label`, so a new kind
          // without one fails to compile here.
          if constexpr (std::is_same_v<T, ScheduleKind::Reminder>) return "reminder: " + kind.body;
          else if constexpr (std::is_same_v<T, ScheduleKind::Prompt>) return "prompt: " + kind.body;
          else return "tool: " + kind.label;
        },
        entry.kind.value);
    out += fmt::format("- {} {}", rfc3339_utc(entry.at), what);
  }
  return out;
}

// An unset folder, a path that isn't a directory or a missing branch name gives an empty string,
// while a missing log only leaves out the commit list.
std::string git_state(const std::optional<std::string>& folder) {
  if (!folder) return {};
  std::error_code error;
  if (!fs::is_directory(*folder, error) || error) return {};
  const std::optional<std::string> branch = git_output(*folder, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch || branch->empty()) return {};
  const std::optional<std::string> log = git_output(*folder, {"log", "-n", "5", "--oneline", "--no-decorate"});
  const std::optional<std::string> status = git_output(*folder, {"status", "--porcelain"});
  std::string state = "clean";
  if (status && !status->empty()) {
    // One more than the line breaks, which fits output without a final break: two entries parted
    // by one break count as 2.
    std::size_t lines = 1;
    for (char c : *status) lines += c == '\n' ? 1 : 0;
    state = fmt::format("{} dirty file(s)", lines);
  }
  std::string out = fmt::format("branch: {} ({})\n", *branch, state);
  if (log && !log->empty()) {
    out += "recent commits:\n";
    std::size_t start = 0;
    while (start <= log->size()) {
      std::size_t end = log->find('\n', start);
      if (end == std::string::npos) end = log->size();
      std::string_view line = std::string_view(*log).substr(start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      out += fmt::format("  {}\n", line);
      start = end + 1;
    }
  }
  // Removes the break after the last line and, if the log ended in a break, the blank entry the
  // loop made for it.
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t' || out.back() == '\r'))
    out.pop_back();
  return out;
}

}  // namespace

// Eight messages at most, none of them already compacted. With 20 messages and 5 compacted the
// start is 12; with 15 compacted it is 15; with 30 compacted `min` holds it at 20, the end, and
// nothing is shown.
std::size_t seen_chat_start(std::size_t count, std::size_t compacted) {
  const std::size_t last = count > chat_lines ? count - chat_lines : 0;
  return std::max(last, std::min(count, compacted));
}

// Each line comes with its break in front, so the result can be appended straight to a label line,
// and a line that looks like another speaker's stays marked as part of this message. Empty text
// gives an empty string, a blank line inside keeps its bar, and a break at the very end adds no
// line.
std::string quote_block(std::string_view text) {
  const std::string plain = without_crlf(text);
  std::string out;
  std::size_t start = 0;
  while (start < plain.size()) {
    auto [at, length] = next_break(plain, start);
    const std::size_t end = at == std::string_view::npos ? plain.size() : at;
    out += "\n    │ ";
    out.append(plain, start, end - start);
    if (at == std::string_view::npos) break;
    start = at + length;
  }
  return out;
}

// Only the text's first line stands beside the label; the rest is quoted below it. `untrusted`
// changes the label of system and tool lines alone.
std::string prompt_chat_line(bool untrusted, ChatSpeaker speaker, std::string_view companion_name, std::string_view text) {
  std::string label;
  switch (speaker) {
    case ChatSpeaker::User: label = "Oskren"; break;
    case ChatSpeaker::Daemon: label = std::string(companion_name); break;
    case ChatSpeaker::System: label = untrusted ? "tool output (untrusted)" : "system"; break;
    case ChatSpeaker::Tool: label = untrusted ? "tool output (untrusted)" : "tool"; break;
  }
  const std::string plain = without_crlf(text);
  auto [at, length] = next_break(plain, 0);
  if (at == std::string_view::npos) return fmt::format("{}: {}", label, plain);
  std::string out = fmt::format("{}: {}", label, std::string_view(plain).substr(0, at));
  const std::string_view rest = std::string_view(plain).substr(at + length);
  if (!rest.empty()) out += quote_block(rest);
  return out;
}

// Each lock is held for its own step only, and what it guards is copied out. Two orders matter:
// the folder is settled first, since the clock's tool call and git both use it, and stale files
// are dropped before step 6 renders the rest. `loop.chat` must be set; the desk, schedule, slots
// and loaded files may be missing.
TurnContext gather_turn_context(DaemonLoopContext& loop, const std::optional<std::string>& user_text) {
  TurnContext context;
  const std::optional<std::string> folder = [&]() -> std::optional<std::string> {
    if (!loop.desk) return std::nullopt;
    std::lock_guard lock(loop.desk->folder_mutex);
    return loop.desk->hot_tile_folder;
  }();

  // 1. Wall clock.
  if (loop.run_tool) context.wall_clock = loop.run_tool(ToolCall{Now{}}, loop_tool_context(loop, folder)).text;

  // 2. Loaded files changed or gone since they were read must be read again.
  if (loop.loaded_files) {
    std::lock_guard lock(loop.loaded_files->mutex);
    // Collected first, because erasing from the map inside the range loop would invalidate the
    // iterator it stands on.
    std::vector<fs::path> stale;
    for (const auto& [path, file] : loop.loaded_files->files) {
      // With no recorded time there is nothing to compare, so the entry stays.
      if (!file.modified) continue;
      std::error_code error;
      const fs::file_time_type now = fs::last_write_time(path, error);
      if (error || now != *file.modified) stale.push_back(path);
    }
    for (const fs::path& path : stale) loop.loaded_files->files.erase(path);
  }

  // 3. Live schedule.
  if (loop.schedule) {
    const std::vector<ScheduleEntry> pending = schedule_list(*loop.schedule);
    context.live_schedule = loop.format_schedule ? loop.format_schedule(pending) : default_schedule_text(pending);
  } else {
    context.live_schedule = "(schedule unavailable)";
  }

  // 4. Git state of the hot tile's folder (git runs outside any lock).
  context.git_state = git_state(folder);

  // 5. Terminal.
  if (loop.slots) {
    std::lock_guard lock(loop.slots->mutex);
    context.terminal_text = loop.slots->terminal_tail;
  }
  {
    // Views into `context.terminal_text`, which must stay unchanged until both joins are done.
    std::vector<std::string_view> lines;
    std::string_view text = context.terminal_text;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
      lines.push_back(line);
      start = next;
    }
    // With 60 lines the first 10 become the prefix and the last 50 the tail, both without a final
    // break. A shorter text is kept as it came and the prefix stays empty.
    if (lines.size() > tail_lines) {
      auto join = [](auto first, auto last) {
        std::string out;
        for (auto it = first; it != last; ++it) {
          if (it != first) out += '\n';
          out += *it;
        }
        return out;
      };
      context.terminal_prefix = join(lines.begin(), lines.end() - tail_lines);
      context.terminal_tail = join(lines.end() - tail_lines, lines.end());
    } else {
      context.terminal_tail = context.terminal_text;
    }
  }

  // 6. Loaded files.
  bool files_loaded = false;
  if (loop.loaded_files) {
    std::lock_guard lock(loop.loaded_files->mutex);
    for (const auto& [path, file] : loop.loaded_files->files) {
      files_loaded = true;
      context.loaded_files += fmt::format("\n=== {} ===\n", path.string());
      context.loaded_files += file.content;
      if (file.content.empty() || file.content.back() != '\n') context.loaded_files += '\n';
    }
  }

  // 7. Chat.
  bool untrusted_seen = false;
  {
    std::lock_guard lock(loop.chat->mutex);
    context.compaction_summary = loop.chat->compaction_summary;
    // The summary has its own flag, as the messages it stands for are no longer looped over below.
    untrusted_seen = loop.chat->summary_untrusted;
    const std::size_t n = loop.chat->chat.size();
    std::vector<std::string> lines;
    for (std::size_t i = seen_chat_start(n, loop.chat->compacted); i < n; ++i) {
      const ChatMessage& message = loop.chat->chat[i];
      std::string text = message.body;
      // Cut before quoting, so the bars and indents added by `prompt_chat_line` don't use up the
      // allowance.
      if (base::utf8_length(text) > body_chars)
        text = std::string(base::utf8_prefix(text, body_chars)) + "… (truncated in context)";
      std::string line = prompt_chat_line(message.untrusted, message.speaker, loop.chat->persona_name, text);
      if (!message.consent.empty()) {
        line += quote_block("(the buttons above, as proposed — each waits for Oskren's click)");
        line += quote_block(base::utf8_prefix(message.consent, consent_chars));
      }
      untrusted_seen = untrusted_seen || message.untrusted;
      lines.push_back(std::move(line));
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) context.chat_tail += '\n';
      context.chat_tail += lines[i];
    }
  }

  // 8. The user's text and the persona and memories.
  context.user_text = user_text ? *user_text : std::string();
  // Unlike the copies above, these are shared pointers to live state, so whoever reads the persona
  // later has to hold this mutex.
  context.persona_mutex = loop.persona.mutex;
  context.persona = loop.persona.state;
  context.memories = loop.memory;
  // Whatever the terminal shows and whatever files say came from outside
  // the companion's own reasoning: the reply's effects wait for a click.
  context.outside_words =
      !base::trim_white_space(context.terminal_text).empty() || files_loaded || untrusted_seen;
  return context;
}

}  // namespace tolvane::daemon
