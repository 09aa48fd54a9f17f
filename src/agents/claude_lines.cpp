// The coding agent's file conventions and transcript line tests.
#include "agents/claude_lines.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <system_error>

#include "agents/activity_text.hpp"

namespace tolvane::agents {
namespace fs = std::filesystem;

// The length is in bytes. With "/" and "." excluded, an id can neither name another folder nor add
// a file extension.
bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// The session id goes into the file name unchecked, so callers test it with valid_session_id
// first. A cwd of "/home/a.b" gives "-home-a-b"; "/home/a/b" gives the same, so the folder name
// cannot be turned back into a path.
fs::path transcript_path(const fs::path& folder, std::string_view cwd, std::string_view session_id) {
  std::string encoded;
  for (std::size_t at = 0; at < cwd.size();) {
    const auto c = ::base::decode_utf8(cwd, at);
    const char32_t cp = c.code_point;
    if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9'))
      encoded.push_back(static_cast<char>(cp));
    else
      encoded += cp > 0xFFFF ? "--" : "-";
    at += c.length;
  }
  return folder / "projects" / encoded / (std::string(session_id) + ".jsonl");
}

void list_subagent_transcripts(const fs::path& folder, std::vector<SubagentTranscript>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that fails midway keeps the entries already appended.
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!::base::is_valid_utf8(name) || !name.starts_with("agent-") || !name.ends_with(".jsonl")) continue;
    // "agent-" and ".jsonl" take 6 bytes each, so 13 to 140 bytes leave an id of 1 to 128. For
    // "agent-a12.jsonl", 15 bytes, the substr below takes 3 bytes from offset 6: "a12".
    if (name.size() < 13 || name.size() > 140) continue;
    // Errors on a single entry have their own code, so a file that vanishes during the listing is
    // skipped without ending the loop.
    std::error_code sec;
    const auto status = it->symlink_status(sec);
    if (sec || !fs::is_regular_file(status)) continue;
    const auto modified = it->last_write_time(sec);
    if (sec) continue;
    out.push_back({it->path(), name.substr(6, name.size() - 12), modified});
  }
}

std::optional<UtcTime> millis_to_time(const nlohmann::json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  std::int64_t ms = 0;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  // The unsigned test comes first because the JSON library's is_number_integer is also true for
  // unsigned values. Clamping keeps a huge value from turning negative in the cast; the limit
  // below then rejects it.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    ms = u > static_cast<std::uint64_t>(max) ? max : static_cast<std::int64_t>(u);
  } else if (value->is_number_integer()) {
    ms = value->get<std::int64_t>();
  } else {
    const double d = value->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    // The bound is 2^63. Casting a double outside the 64-bit range is undefined, so such values
    // are clamped before the cast, and fractions are truncated.
    if (d >= 9.2233720368547758e18) ms = max;
    else if (d <= -9.2233720368547758e18) ms = std::numeric_limits<std::int64_t>::min();
    else ms = static_cast<std::int64_t>(d);
  }
  // Times are kept as 64-bit nanoseconds, which reach about ±292 years
  // from 1970; anything past that is none.
  constexpr std::int64_t limit = 9'200'000'000'000;  // milliseconds
  // The limit equals 9.2e18 nanoseconds, just under the 64-bit maximum of about 9.223e18, so the
  // conversion cannot overflow.
  if (ms > limit || ms < -limit) return std::nullopt;
  return UtcTime(std::chrono::milliseconds(ms));
}

bool is_human_prompt(const nlohmann::json& line) {
  // Anything without fields to judge by counts as typed; the lookups below need an object.
  if (!line.is_object() || line.empty()) return true;
  auto flag = [&](const char* key) {
    auto it = line.find(key);
    return it != line.end() && it->is_boolean() && it->get<bool>();
  };
  // These flags win over the origin, even one of kind "human". Only a JSON true sets them, not the
  // string "true".
  if (flag("isMeta") || flag("isCompactSummary")) return false;
  auto origin = line.find("origin");
  // A missing or null origin counts as typed, but one that is present must be an object whose kind
  // is "human".
  if (origin == line.end() || origin->is_null()) return true;
  if (!origin->is_object()) return false;
  auto kind = origin->find("kind");
  return kind != origin->end() && kind->is_string() && kind->get_ref<const std::string&>() == "human";
}

std::optional<std::string> prompt_headline(std::string_view text) {
  // The pointer subtraction below relies on the trimmed view pointing into the same buffer as
  // `text`.
  const std::string_view lead = ::base::trim_white_space(text);
  // Only leading white space is removed here; trailing blanks do not matter.
  const std::string_view start = text.substr(static_cast<std::size_t>(lead.data() - text.data()));
  if (start.starts_with("<") || start.starts_with("[Request interrupted")) return std::nullopt;
  const std::string_view line = first_nonblank_line(text);
  if (line.empty()) return std::nullopt;
  return clip_ellipsis(collapse_ws(line), 300);
}

namespace {

// Splits a command line into simple commands the way a POSIX shell reads
// it, closely enough to find git's subcommand.
class CommandReader {
public:
  explicit CommandReader(std::string_view text) : text_(text) {}

  // Each step consumes input at `at_` and builds `word_`; end_word moves it to `words_`, and
  // end_command checks and empties that list. The last command may have no separator after it, so
  // it is closed here.
  bool any_commits_or_pushes() {
    while (at_ < text_.size()) step();
    end_command();
    return found_;
  }

private:
  void step() {
    const char c = text_[at_];
    if (c == ' ' || c == '\t' || c == '\r') {
      end_word();
      ++at_;
    } else if (c == '\n') {
      end_command();
      ++at_;
      // Here-document bodies begin on the line after their operator. Skipping them keeps a body
      // line such as "git push" from being read as a command.
      skip_here_documents();
    } else if (c == ';' || c == '|' || c == '(' || c == ')') {
      end_command();
      ++at_;
    } else if (c == '&') {
      // In "2>&1" the word so far is "2>", so the "&" belongs to the redirection. In "&&" each "&"
      // ends a command, the second one an empty one.
      if (in_word_ && (word_.ends_with('<') || word_.ends_with('>'))) {
        word_.push_back(c);
      } else {
        end_command();
      }
      ++at_;
    } else if (c == '#' && !in_word_) {
      while (at_ < text_.size() && text_[at_] != '\n') ++at_;
    } else if (c == '<' && !in_word_ && text_.substr(at_).starts_with("<<")) {
      here_document();
    } else if (c == '\'') {
      // Marking before appending records where the quoted text starts, and makes '' count as a
      // word. An unclosed quote runs to the end of the text.
      mark_quote();
      const auto close = text_.find('\'', at_ + 1);
      const std::size_t end = close == std::string_view::npos ? text_.size() : close;
      word_.append(text_.substr(at_ + 1, end - at_ - 1));
      at_ = end == text_.size() ? end : end + 1;
    } else if (c == '"') {
      mark_quote();
      double_quoted();
    } else if (c == '\\') {
      if (at_ + 1 < text_.size()) {
        // A backslash before a newline joins the lines: both characters vanish and the word
        // carries on.
        if (text_[at_ + 1] != '\n') {
          word_.push_back(text_[at_ + 1]);
          mark_quote();
        }
        at_ += 2;
      } else {
        ++at_;
      }
    } else {
      in_word_ = true;
      word_.push_back(c);
      ++at_;
    }
  }

  void double_quoted() {
    ++at_;
    while (at_ < text_.size() && text_[at_] != '"') {
      const char c = text_[at_];
      if (c == '\\' && at_ + 1 < text_.size()) {
        const char next = text_[at_ + 1];
        if (next == '\n') {
          at_ += 2;
        } else if (next == '"' || next == '$' || next == '\\' || next == '`') {
          word_.push_back(next);
          at_ += 2;
        } else {
          word_.push_back('\\');
          ++at_;
        }
      } else if (c == '$' && at_ + 1 < text_.size() && text_[at_ + 1] == '(') {
        // The substitution is copied as plain text up to its matching parenthesis, so quotes
        // inside it do not end the outer string.
        int depth = 0;
        while (at_ < text_.size()) {
          const char d = text_[at_++];
          word_.push_back(d);
          if (d == '(') ++depth;
          if (d == ')' && --depth == 0) break;
        }
      } else {
        word_.push_back(c);
        ++at_;
      }
    }
    if (at_ < text_.size()) ++at_;
  }

  void here_document() {
    end_word();
    at_ += 2;
    bool strip_tabs = false;
    if (at_ < text_.size() && text_[at_] == '-') {
      strip_tabs = true;
      ++at_;
    }
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
    std::string delimiter;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '&' || c == '(' || c == ')' || c == ';' || c == '<' ||
          c == '>' || c == '|')
        break;
      if (c == '\'' || c == '"') {
        ++at_;
        continue;
      }
      if (c == '\\') {
        if (at_ + 1 < text_.size()) delimiter.push_back(text_[at_ + 1]);
        at_ += 2;
        continue;
      }
      delimiter.push_back(c);
      ++at_;
    }
    // The here-string operator "<<<" stops at its third "<" with no delimiter, so nothing is
    // queued. An empty delimiter would skip lines up to the next blank one.
    if (!delimiter.empty()) pending_.push_back({std::move(delimiter), strip_tabs});
  }

  void skip_here_documents() {
    // Bodies follow one another in the order of their operators. Each ends after its delimiter
    // line, or at the end of the text if that line never comes.
    for (const auto& [delimiter, strip_tabs] : pending_) {
      while (at_ < text_.size()) {
        const auto nl = text_.find('\n', at_);
        const std::size_t end = nl == std::string_view::npos ? text_.size() : nl;
        std::string_view line = text_.substr(at_, end - at_);
        at_ = nl == std::string_view::npos ? text_.size() : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (strip_tabs)
          while (line.starts_with('\t')) line.remove_prefix(1);
        if (line == delimiter) break;
      }
    }
    pending_.clear();
  }

  void mark_quote() {
    in_word_ = true;
    // `quote_at_` starts at npos, so the minimum keeps the position of the first quote when a word
    // has several.
    quote_at_ = std::min(quote_at_, word_.size());
  }

  void end_word() {
    if (!in_word_) return;
    words_.push_back({std::move(word_), quote_at_});
    // A moved-from string has an unspecified value, so it is cleared before the next word.
    word_.clear();
    in_word_ = false;
    quote_at_ = std::string::npos;
  }

  void end_command() {
    end_word();
    if (!words_.empty()) check(words_);
    words_.clear();
  }

  static bool is_assignment(const std::string& word, std::size_t quote_at) {
    const auto eq = word.find('=');
    // The name and "=" must stand before any quote: A="x" has "=" at 1 and the quote at 2, so it
    // is an assignment, while 'A=1' is quoted from 0 and is not.
    if (eq == std::string::npos || eq == 0 || eq >= quote_at) return false;
    const char first = word[0];
    if (!(std::isalpha(static_cast<unsigned char>(first)) || first == '_')) return false;
    for (std::size_t i = 0; i < eq; ++i)
      if (!(std::isalnum(static_cast<unsigned char>(word[i])) || word[i] == '_')) return false;
    return true;
  }

  void check(const std::vector<std::pair<std::string, std::size_t>>& words) {
    std::size_t i = 0;
    while (i < words.size() && is_assignment(words[i].first, words[i].second)) ++i;
    if (i == words.size()) return;
    const std::string& program = words[i].first;
    if (program != "git" && !program.ends_with("/git")) return;
    ++i;
    while (i < words.size()) {
      const std::string& w = words[i].first;
      if (w == "-C" || w == "-c" || w == "--git-dir" || w == "--work-tree" || w == "--namespace" ||
          w == "--config-env" || w == "--super-prefix") {
        // These options take the next word as their value: in "git -C repo commit" both "-C" and
        // "repo" are passed over. The form "--git-dir=x" is a single word and falls to the branch
        // below.
        i += 2;
      } else if (w.starts_with("-")) {
        ++i;
      } else {
        break;
      }
    }
    // The index can lie past the end when an option lacks its value, hence the bound. The whole
    // word must match, so "commit-tree" does not count, and one match settles the result for the
    // entire line.
    if (i < words.size() && (words[i].first == "commit" || words[i].first == "push")) found_ = true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string word_;
  bool in_word_ = false;
  std::size_t quote_at_ = std::string::npos;  // where the word's first quote began
  std::vector<std::pair<std::string, std::size_t>> words_;
  std::vector<std::pair<std::string, bool>> pending_;  // here-documents: delimiter, strip tabs
  bool found_ = false;
};

}  // namespace

// Each call needs a new reader, since the position and the result are not reset.
bool is_git_commit_or_push(std::string_view command) { return CommandReader(command).any_commits_or_pushes(); }

}  // namespace tolvane::agents
