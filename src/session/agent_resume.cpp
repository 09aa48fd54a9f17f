// The resume choice and the resume command of a restored shell tab.
#include "session/agent_resume.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/log.hpp"
#include "config/app_settings.hpp"
#include "shell/shell.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

namespace tolvane {
namespace {

// Works out what is typed into a restored shell tab: a command resuming its agent session, its
// last command, or nothing. plan_shell_resume leads: it cleans the last command through
// restorable_last_command and, unless the choice is Off, asks resume_command for a command line.
// That line is built from the checked session id and the flags carried_flags accepts from the
// uncleaned last command. When no such line results, the cleaned last command is used instead.
constexpr std::size_t kMaxSessionId = 128;
constexpr std::size_t kMaxFlagValue = 80;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool valid_session_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxSessionId &&
         std::all_of(id.begin(), id.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

// A flag's value: a model or mode name, never anything a shell would act on
// beyond the globbing brackets that quoting takes care of.
bool flag_value_chars(std::string_view value) {
  return !value.empty() && value.size() <= kMaxFlagValue &&
         std::all_of(value.begin(), value.end(), [](char c) {
           // A slash is not in this set, so a value holding one makes carried_flags give up every
           // flag.
           return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '[' || c == ']' ||
                  c == '_';
         });
}

// A word as the shell must see it: as it is when every character is inert,
// else single-quoted.
std::string shell_word(std::string_view word) {
  // An empty word is not inert: left unquoted it would vanish from the command line.
  const bool inert = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_' || c == '=' ||
           c == '/' || c == '+' || c == ',' || c == '@' || c == '%';
  });
  return inert ? std::string(word) : shell_quote(word);
}

// The words are views into line, which must outlive them. Quotes have no meaning here: --model "a
// b" splits into three words, and the quote character then fails flag_value_chars.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The flags of a saved "claude ..." command worth carrying into the resume
// command, each with a leading blank; empty when any word is not understood.
std::string carried_flags(std::string_view command) {
  static constexpr std::array<std::string_view, 5> kBare = {
      "--ide", "--chrome", "--no-chrome", "--verbose", "--dangerously-skip-permissions"};
  static constexpr std::array<std::string_view, 4> kWithValue = {
      "--model", "--effort", "--fallback-model", "--permission-mode"};
  static constexpr std::array<std::string_view, 3> kJoined = {"--model=", "--effort=",
                                                              "--permission-mode="};
  const auto words = split_words(command);
  // The first word must match exactly, so a path to the program or a leading variable assignment
  // carries no flags.
  if (words.empty() || words.front() != "claude") return {};
  std::string flags;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "-c" || word == "--continue") continue;
    if (word == "-r" || word == "--resume") {
      // The id after -r is optional, so the next word is skipped only when it is not a flag: both
      // "-r abc --verbose" and "-r --verbose" leave " --verbose".
      if (i + 1 < words.size() && !words[i + 1].starts_with("-")) ++i;
      continue;
    }
    if (std::find(kBare.begin(), kBare.end(), word) != kBare.end()) {
      flags += " " + shell_word(word);
      continue;
    }
    if (std::find(kWithValue.begin(), kWithValue.end(), word) != kWithValue.end()) {
      // A missing or refused value also discards the flags gathered so far.
      if (i + 1 >= words.size() || !flag_value_chars(words[i + 1]) || words[i + 1].front() == '-')
        return {};
      flags += " " + shell_word(word) + " " + shell_word(words[i + 1]);
      ++i;
      continue;
    }
    const auto joined = std::find_if(kJoined.begin(), kJoined.end(),
                                     [&](std::string_view prefix) { return word.starts_with(prefix); });
    if (joined != kJoined.end()) {
      const std::string_view value = word.substr(word.find('=') + 1);
      if (!flag_value_chars(value)) return {};
      flags += " " + shell_word(word);
      continue;
    }
    // One unknown word empties the result: "claude --verbose fix" carries nothing, not "
    // --verbose".
    return {};
  }
  return flags;
}

// Line breaks and tabs become blanks; other C0 controls, DEL and the C1
// range (U+0080..U+009F) go.
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= '\t' && b <= '\r') {
      out.push_back(' ');
      continue;
    }
    if (b < 0x20 || b == 0x7F) continue;
    // In UTF-8 the C1 range is 0xC2 followed by 0x80 to 0x9F. Both bytes go, while 0xC2 0xA0, the
    // no-break space, stays.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(b));
  }
  return out;
}

// Runs of "[" + digits and ";" + a final letter or "~": what is left of
// arrow and function keys when their ESC was lost.
bool only_escape_tails(std::string_view text) {
  // "[A[1;5C" passes as two tails. "[12" has no final character and "[ -f x ]" has a blank after
  // the bracket, so both count as real text. Empty text passes too.
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '[') return false;
    ++i;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == ';')) ++i;
    if (i >= text.size()) return false;
    const char end = text[i];
    if (!((end >= 'a' && end <= 'z') || (end >= 'A' && end <= 'Z') || end == '~')) return false;
    ++i;
  }
  return true;
}

}  // namespace

ResumeChoice parse_resume_choice(std::string_view text) {
  const std::string_view word = resume_agents_mode(text);
  if (word == "type") return ResumeChoice::Type;
  if (word == "off") return ResumeChoice::Off;
  // Any word other than the two above means Run.
  return ResumeChoice::Run;
}

std::string_view resume_choice_word(ResumeChoice choice) {
  switch (choice) {
    case ResumeChoice::Type: return "type";
    case ResumeChoice::Off: return "off";
    case ResumeChoice::Run: break;
  }
  // Reached for Run and for a value outside the enumeration.
  return "run";
}

std::string_view resume_choice_label(ResumeChoice choice) {
  switch (choice) {
    case ResumeChoice::Type: return "type the command and wait for Enter";
    case ResumeChoice::Off: return "stay closed";
    case ResumeChoice::Run: break;
  }
  return "come back running";
}

std::optional<std::string> restorable_last_command(const std::optional<std::string>& last_command) {
  if (!last_command) return std::nullopt;
  std::string clean = without_controls(*last_command);
  // Trimming is done only on valid UTF-8; other text is tested as it stands. The trimmed view
  // serves the tests alone, and the command returned keeps its outer blanks. Controls are already
  // gone, so an arrow key saved as ESC [ A is seen here as "[A" and refused.
  const std::string_view trimmed =
      ::base::is_valid_utf8(clean) ? ::base::trim_white_space(clean) : std::string_view(clean);
  if (trimmed.find_first_not_of(' ') == std::string_view::npos || only_escape_tails(trimmed))
    return std::nullopt;
  return clean;
}

std::optional<std::string> resume_command(const ResumeSnapshot& resume,
                                          const std::optional<std::string>& last_command) {
  if (resume.agent != "claude" || !valid_session_id(resume.session_id)) return std::nullopt;
  // Each flag brings its own leading blank. With id abc, "claude --model opus -c" becomes "claude
  // --model opus --resume abc".
  const std::string flags = last_command ? carried_flags(*last_command) : std::string();
  return "claude" + flags + " --resume " + shell_word(resume.session_id);
}

ShellResumePlan plan_shell_resume(ResumeChoice choice, const std::optional<ResumeSnapshot>& resume,
                                  const std::optional<std::string>& last_command,
                                  std::uint64_t tab_id) {
  ShellResumePlan plan;
  plan.last_command = restorable_last_command(last_command);
  std::optional<std::string> command;
  if (choice != ResumeChoice::Off && resume) command = resume_command(*resume, last_command);
  if (!command) {
    // No line break is added, and without_controls turned those inside into blanks, so the text
    // waits at the prompt.
    if (plan.last_command) plan.typed = *plan.last_command;
    return plan;
  }
  plan.typed = *command;
  if (choice == ResumeChoice::Run) {
    // The line break is what makes the shell run the command; with Type it is left out.
    plan.typed += '\n';
    static const log::Target logger("tolvane::app::resume");
    logger.info("session :: resuming an agent session in tab {}", tab_id);
  }
  // Set for Run and Type alike. Reading resume is valid because a command exists only when resume
  // held a value.
  plan.session = ShellAgentSession{resume->agent, resume->session_id, resume->name,
                                   plan.last_command, false};
  return plan;
}

}  // namespace tolvane
