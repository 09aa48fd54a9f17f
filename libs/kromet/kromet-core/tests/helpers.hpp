// Test helpers: read a text with the parser alone, and show issues as one
// compact line each ("E105 7:3 warning+r message").
#pragma once

#include "kromet/issues.hpp"
#include "kromet/parse.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kromet::testing {

// Cuts the text at newlines and numbers the lines from 1. Blank lines are kept and counted, but a
// final newline adds no extra line: `a\n\nb\n` gives `a`, an empty line and `b`, numbered 1 to 3.
inline std::vector<SourceLine> split_lines(std::string_view text) {
  std::vector<SourceLine> out;
  std::uint32_t n = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    out.push_back({std::string(text.substr(start, end - start)), ++n});
    // Steps over the newline. When none was found, this passes the end of the text and stops the
    // loop.
    start = end + 1;
  }
  return out;
}

struct Parsed {
  PixelDocument doc;
  std::vector<DocIssue> issues;
};

// The parser alone (no clean-up, no critique), issues sorted.
inline Parsed parse_only(std::string_view text, bool lenient = false) {
  ParseState st;
  st.lines = split_lines(text);
  st.lenient = lenient;
  Parsed p;
  p.doc = parse_document(st);
  // Tests compare issues by position in the list, so they are put in order before being moved out
  // of the local state.
  sort_issues(st.issues);
  p.issues = std::move(st.issues);
  return p;
}

inline std::string brief(const DocIssue& i) {
  std::string s(issue_code(i.kind));
  s += " " + std::to_string(i.pos.line) + ":" + std::to_string(i.pos.column);
  // The width appears only when it is set, as in `7:3+2`.
  if (i.pos.width != 0) s += "+" + std::to_string(i.pos.width);
  s += " ";
  s += severity_name(i.severity);
  if (i.repaired) s += "+r";
  s += " " + i.message;
  return s;
}

inline std::vector<std::string> briefs(const std::vector<DocIssue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(brief(i));
  return out;
}

inline std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace kromet::testing
