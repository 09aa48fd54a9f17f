// The inline markdown tokenizer. It works on characters (Unicode scalar
// values), so a marker next to a multi-byte character never splits it.
#include "base/markdown.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <cmath>
#include <optional>

namespace tolvane {
namespace {

using Chars = std::vector<std::string_view>;

// The pieces are views into `line`, which must outlive them.
Chars split_chars(std::string_view line) {
  Chars chars;
  while (!line.empty()) {
    std::string_view one = ::base::utf8_prefix(line, 1);
    // No valid character starts here: take one raw byte, so the loop always advances and no input
    // is lost.
    if (one.empty()) one = line.substr(0, 1);
    chars.push_back(one);
    line.remove_prefix(one.size());
  }
  return chars;
}

// Joins the half-open range [from, to); equal bounds give an empty text.
std::string join(const Chars& c, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += c[i];
  return out;
}

std::optional<std::size_t> find(const Chars& c, std::string_view what, std::size_t from) {
  for (std::size_t k = from; k < c.size(); ++k)
    if (c[k] == what) return k;
  return std::nullopt;
}

bool is_white_space(std::string_view one) { return ::base::trim_white_space(one).empty(); }

}  // namespace

std::vector<InlineRun> tokenize_inline(std::string_view line) {
  const Chars c = split_chars(line);
  const std::size_t n = c.size();
  std::vector<InlineRun> runs;
  std::string plain;
  // Flushes the plain text gathered so far before the styled run, which keeps the runs in line
  // order.
  auto add = [&](InlineRun::Kind kind, std::string text, std::string url = {}) {
    if (!plain.empty()) runs.push_back({InlineRun::Kind::Plain, std::move(plain), {}});
    plain.clear();
    runs.push_back({kind, std::move(text), std::move(url)});
  };

  std::size_t i = 0;
  while (i < n) {
    // Bold: the pair needs room for a closing pair after it.
    if (c[i] == "*" && i + 1 < n && c[i + 1] == "*" && i + 3 < n) {
      std::optional<std::size_t> close;
      // For "**b**" the closing pair is found at 3, the text is [2, 3) and scanning resumes at 5.
      for (std::size_t j = i + 2; j + 1 < n; ++j) {
        if (c[j] == "*" && c[j + 1] == "*") {
          close = j;
          break;
        }
      }
      if (close) {
        add(InlineRun::Kind::Bold, join(c, i + 2, *close));
        i = *close + 2;
        continue;
      }
    }
    if (c[i] == "*" || c[i] == "_") {
      // A marker followed by white space stays plain, as in "2 * 3 * 4". A doubled marker is no
      // italic opener either, but its second half may be: "**a*" gives plain "*" and italic "a".
      if (i + 1 < n && !is_white_space(c[i + 1]) && c[i + 1] != c[i]) {
        if (auto close = find(c, c[i], i + 2)) {
          add(InlineRun::Kind::Italic, join(c, i + 1, *close));
          i = *close + 1;
          continue;
        }
      }
    } else if (c[i] == "`") {
      if (auto close = find(c, "`", i + 1)) {
        add(InlineRun::Kind::Code, join(c, i + 1, *close));
        i = *close + 1;
        continue;
      }
    } else if (c[i] == "[") {
      // The first "]" must be directly followed by "(", and the first ")" after that ends the URL,
      // so a URL cannot contain one.
      if (auto p = find(c, "]", i + 1); p && *p + 2 < n && c[*p + 1] == "(") {
        if (auto q = find(c, ")", *p + 2)) {
          add(InlineRun::Kind::Link, join(c, i + 1, *p), join(c, *p + 2, *q));
          i = *q + 1;
          continue;
        }
      }
    }
    // Ordinary characters and markers that found no partner end up here. Only one character is
    // consumed, so the rest is scanned again for markers.
    plain += c[i];
    ++i;
  }
  if (!plain.empty()) runs.push_back({InlineRun::Kind::Plain, std::move(plain), {}});
  return runs;
}

std::string_view code_block_text(std::string_view code) {
  while (!code.empty() && code.back() == '\n') code.remove_suffix(1);
  return code;
}

// Size 14 gives 4.2, times 32 is 134.4, rounded 134, and so 4.1875.
float code_block_gap(float size) { return std::round(size * 0.3f * 32.0f) / 32.0f; }

}  // namespace tolvane
