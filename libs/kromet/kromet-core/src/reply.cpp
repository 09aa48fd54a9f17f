// The lenient reply reader: cleans what a model wraps around a document
// (fences, preamble, typographic characters, echoed line numbers), leaving a
// note for each clean-up, then reads, critiques and sorts.
#include "kromet/critique.hpp"
#include "kromet/issues.hpp"
#include "kromet/parse.hpp"
#include "kromet/text.hpp"
#include "messages.hpp"
#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <algorithm>

namespace kromet {

namespace {

// Turns raw reply text into a ReadResult by way of one ParseState. A first loop cuts the text into
// lines, cleans each one and stores it with its number in the original text, leaving fence lines
// out. The stored lines are then searched for a header, and text before it is erased; with no
// header, the first fence marks the cut instead. Parsing runs on what remains, and the collected
// issues move into the result after sorting.
std::string clean_characters(std::string_view line) {
  while (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  // Most lines are plain ASCII without tabs: nothing to replace.
  if (std::none_of(line.begin(), line.end(), [](char c) { return c == '\t' || static_cast<unsigned char>(c) >= 0x80; })) {
    return std::string(line);
  }
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    const auto d = base::decode_utf8(line, i);
    switch (d.code_point) {
      case 0x09: case 0xA0: case 0x2007: case 0x2009: case 0x200A: case 0x202F: out += ' '; break;
      case 0xD7: out += 'x'; break;
      case 0x2018: case 0x2019: out += '\''; break;
      case 0x201C: case 0x201D: out += '"'; break;
      // Copies the original bytes rather than re-encoding the code point, so characters without a
      // replacement pass through unchanged.
      default: out.append(line.substr(i, d.length)); break;
    }
    i += d.length;
  }
  return out;
}

std::string_view without_leading_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto d = base::decode_utf8(s, i);
    if (!base::is_white_space(d.code_point)) break;
    i += d.length;
  }
  return s.substr(i);
}

// "12| kkk.." and "3:size 16x16" lose their echoed numbers.
std::string strip_line_number(const std::string& line) {
  const std::string_view s = without_leading_space(line);
  std::size_t digits = 0;
  while (digits < s.size() && digits < 5 && s[digits] >= '0' && s[digits] <= '9') ++digits;
  // The scan may reach a fifth digit just so longer numbers can be told apart: "12345| x" comes
  // back whole. The size check must precede the index, since a line such as "12" ends right after
  // its digits.
  if (digits == 0 || digits > 4 || digits >= s.size() || (s[digits] != '|' && s[digits] != ':')) return line;
  std::string_view rest = s.substr(digits + 1);
  // Drops a single space only, so any further indentation after the number survives.
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return std::string(rest);
}

}  // namespace

ReadResult parse_reply_document(std::string_view text, bool repair) {
  ParseState st;
  st.lenient = repair;

  std::size_t number = 0;
  // Counts the lines kept before the first fence. It stays empty until a fence is seen, so later
  // fences neither move the cut nor add another note.
  std::optional<std::size_t> kept_before_fence;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view raw = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    // A carriage return is removed only as part of a line ending; a last line without a newline
    // keeps its own.
    if (nl != std::string_view::npos && raw.ends_with('\r')) raw.remove_suffix(1);
    ++number;
    // The counter also advances for dropped lines, so stored numbers match the original text. It
    // saturates instead of wrapping.
    const std::uint32_t line_no = number > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(number);
    std::string line = clean_characters(raw);
    const std::string_view bare = without_leading_space(line);
    if (bare.starts_with("```") || bare.starts_with("~~~")) {
      if (!kept_before_fence) {
        kept_before_fence = st.lines.size();
        DocIssue note = make_issue(Msg::FenceNote, line_pos(line_no), {});
        st.issues.push_back(lenient(std::move(note), true));
      }
      continue;
    }
    st.lines.push_back({strip_line_number(line), line_no});
  }

  std::optional<std::size_t> header_at;
  std::string header_word;
  for (std::size_t i = 0; i < st.lines.size(); ++i) {
    const std::string w = first_word_lower(st.lines[i].text);
    if (w == "kromet" || w == "mkromet") {
      header_at = i;
      header_word = w;
      break;
    }
  }
  // Blank lines alone are not a preamble: they stay in place and raise no note.
  auto any_text = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!trim(st.lines[i].text).empty()) return true;
    }
    return false;
  };
  if (header_at) {
    if (*header_at > 0 && any_text(*header_at)) {
      // Must be taken before the erase. Fence lines are not in the list, so "Sure!", a fence and
      // "kromet" give a count of 1.
      const std::string count = num(std::uint64_t(*header_at));
      st.issues.push_back(
          lenient(make_issue(Msg::PreambleNote, line_pos(1), {count, header_word}, {header_word}), true));
      st.lines.erase(st.lines.begin(), st.lines.begin() + static_cast<std::ptrdiff_t>(*header_at));
    }
  } else if (kept_before_fence && *kept_before_fence > 0 && any_text(*kept_before_fence)) {
    st.issues.push_back(
        lenient(make_issue(Msg::FencePreambleNote, line_pos(1), {num(std::uint64_t(*kept_before_fence))}), true));
    st.lines.erase(st.lines.begin(), st.lines.begin() + static_cast<std::ptrdiff_t>(*kept_before_fence));
  }

  ReadResult result;
  result.document = parse_document(st);
  critique_document(result.document, st.issues);
  sort_issues(st.issues);
  result.issues = std::move(st.issues);
  return result;
}

}  // namespace kromet
