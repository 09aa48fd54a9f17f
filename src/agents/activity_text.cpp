// The activity text helpers.
#include "agents/activity_text.hpp"

#include <algorithm>

#include <base/utf8.hpp>
#include <base/white_space.hpp>
#include <fmt/format.h>

namespace tolvane::agents {
namespace {

// Calls `word` for each run of non-white-space characters.
template <typename F>
void for_each_word(std::string_view text, F&& word) {
  std::size_t at = 0;
  // `start` is npos while the walk is between words, else the byte where the current word began.
  // The callback gets views into `text`, so nothing is copied here.
  std::size_t start = std::string_view::npos;
  while (at < text.size()) {
    const auto c = ::base::decode_utf8(text, at);
    const bool blank = ::base::is_white_space(c.code_point) && ::base::utf8_sequence_length(text, at) != 0;
    if (blank) {
      if (start != std::string_view::npos) word(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    at += c.length;
  }
  // A word that runs to the end of the text has no blank after it to report it, so it is handed
  // over here.
  if (start != std::string_view::npos) word(text.substr(start));
}

// Drops the last character of a UTF-8 text.
void pop_char(std::string& text) {
  // Bytes of the form 10xxxxxx continue a character, so they are popped until the byte that starts
  // it has gone too. For "…" (E2 80 A6) that takes three rounds.
  while (!text.empty()) {
    const unsigned char b = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((b & 0xC0) != 0x80) return;
  }
}

// The trimmed view points into `text`, so its offset plus its size is where the last non-blank
// character ends. Leading blanks stay.
void trim_end(std::string& text) { text.resize(::base::trim_white_space(text).data() - text.data() + ::base::trim_white_space(text).size()); }

std::size_t char_boundary_at_or_below(std::string_view text, std::size_t max) {
  // A cut equal to the size is already a boundary, and the loop must not read there. For "aé" (61
  // C3 A9) and max 2, byte 2 continues the é, so the cut moves back to 1.
  std::size_t cut = std::min(max, text.size());
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

std::string collapse_ws(std::string_view text) {
  std::string out;
  for_each_word(text, [&](std::string_view word) {
    // The blank goes before every word but the first, so the result has none at either end.
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  });
  return out;
}

// Counts characters, not bytes, and the joining blanks count too. "ab cd" with max 4 fills up as
// "ab c", loses the c to make room, has its blank trimmed and comes back as "ab…".
std::string collapse_ws_clip(std::string_view text, std::size_t max) {
  std::string out;
  std::size_t count = 0;
  bool stopped = false;
  bool first = true;
  for_each_word(text, [&](std::string_view word) {
    // for_each_word cannot be ended early, so the flag makes the callback ignore the words that
    // remain.
    if (stopped) return;
    if (!first) {
      if (count >= max) {
        stopped = true;
        return;
      }
      out.push_back(' ');
      ++count;
    }
    first = false;
    for (std::size_t at = 0; at < word.size();) {
      if (count >= max) {
        stopped = true;
        return;
      }
      const std::size_t len = ::base::decode_utf8(word, at).length;
      out.append(word.substr(at, len));
      ++count;
      at += len;
    }
  });
  // `stopped` is set only when something was left out; a text that fits exactly returns without
  // the mark.
  if (!stopped) return out;
  if (count > 0) {
    pop_char(out);
    --count;
  }
  while (count >= max && count > 0) {
    pop_char(out);
    --count;
  }
  trim_end(out);
  out += "…";
  return out;
}

// The view points into `text` and keeps the line's own indentation. Without `rest` the search ends
// at the first hit; with it the loop reads on until a second non-blank line or the end.
std::string_view first_nonblank_line(std::string_view text, bool* rest) {
  std::string_view found;
  bool have = false;
  if (rest) *rest = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (::base::trim_white_space(line).empty()) continue;
    if (have) {
      if (rest) *rest = true;
      break;
    }
    found = line;
    have = true;
    if (!rest) break;
  }
  return found;
}

std::string first_line_clip(std::string_view text, std::size_t max) {
  bool more = false;
  const std::string_view line = first_nonblank_line(text, &more);
  if (line.empty()) return {};
  std::string out = collapse_ws_clip(::base::trim_white_space(line), max);
  // The mark is one character more, so it is added only while the line is below `max`. "build
  // ok\nnext" with max 20 gives "build ok…".
  if (more && !out.ends_with("…") && ::base::utf8_length(out) < max) out += "…";
  return out;
}

std::string clip_bytes_note(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // The note comes on top of `max`, so a clipped result can be longer than `max` bytes. "héllo"
  // with max 2 is cut at 1, inside no character, and reports 5 more bytes.
  const std::size_t cut = char_boundary_at_or_below(text, max);
  return fmt::format("{}\n…{} more bytes", text.substr(0, cut), text.size() - cut);
}

std::string clip_ellipsis(std::string_view text, std::size_t n) {
  if (::base::utf8_length(text) <= n) return std::string(text);
  // One character is kept free for the "…": "hello" with n 4 gives "hel…". The test for 0 keeps
  // the unsigned n - 1 from wrapping round.
  std::string out(::base::utf8_prefix(text, n == 0 ? 0 : n - 1));
  trim_end(out);
  out += "…";
  return out;
}

void budget_section_texts(std::vector<StepSection>& sections) {
  std::size_t budget = step_text_bytes;
  // The floor of 64 bytes holds even when the budget is spent, so many sections together can pass
  // the 32,768 bytes.
  auto limit = [](std::size_t room) { return room >= 65 ? room : std::size_t{64}; };
  for (StepSection& section : sections) {
    std::size_t used = 0;
    if (section.body == StepSection::Body::Pair) {
      // The before side gets at most half, and the after side whatever is then left. A before side
      // of 40,000 ASCII bytes becomes 16,384 and a 20-byte note, which leaves 16,364 for the after
      // side; one of 10,000 leaves 22,768.
      section.text = clip_bytes_note(section.text, limit(budget / 2));
      const std::size_t room = budget > section.text.size() ? budget - section.text.size() : 0;
      section.after = clip_bytes_note(section.after, limit(room));
      used = section.text.size() + section.after.size();
    } else {
      section.text = clip_bytes_note(section.text, limit(budget));
      used = section.text.size();
    }
    // `used` includes the notes and the 64-byte floors and may exceed the budget, so the
    // subtraction stops at 0 instead of wrapping.
    budget = budget > used ? budget - used : 0;
  }
}

// Each unit drops what is smaller than its second part: 90,500 ms gives "1m 30s" and 3,725,000 ms
// gives "1h 2m".
std::string fmt_elapsed(std::chrono::nanoseconds elapsed) {
  const auto ms = static_cast<__int128>(elapsed.count()) / 1'000'000;
  const auto whole = static_cast<long long>(ms);
  if (ms < 1000) return fmt::format("{}ms", whole);
  if (ms < 60'000) return fmt::format("{:.1f}s", static_cast<double>(whole) / 1000.0);
  if (ms < 3'600'000) return fmt::format("{}m {}s", whole / 60'000, (whole / 1000) % 60);
  return fmt::format("{}h {}m", whole / 3'600'000, (whole / 60'000) % 60);
}

namespace {

// Lines split at line feeds, a carriage return before one dropped; a final
// terminator makes no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a carriage return before a line feed belongs to the terminator; one at the end of an
    // unterminated last line stays part of the text.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

DiffLine unchanged_note(std::size_t count) {
  return {DiffLine::Kind::Elided, fmt::format("{} unchanged line{}", count, count == 1 ? "" : "s")};
}

}  // namespace

std::vector<DiffLine> line_diff(std::string_view old_text, std::string_view new_text) {
  using Kind = DiffLine::Kind;
  const std::vector<std::string_view> a = split_lines(old_text);
  const std::vector<std::string_view> b = split_lines(new_text);
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  // The tail may only use lines the head has not taken, or a repeated line would be counted twice
  // when one text is shorter.
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;

  std::vector<DiffLine> out;
  // Three lines of the head are shown as context, so a head of 5 gives "2 unchanged lines" and
  // then its last three.
  if (head >= 4) out.push_back(unchanged_note(head - 3));
  for (std::size_t i = head - std::min<std::size_t>(3, head); i < head; ++i) out.push_back({Kind::Same, std::string(a[i])});

  const std::size_t n = a.size() - tail - head;
  const std::size_t m = b.size() - tail - head;
  if (n > line_diff_max_lines || m > line_diff_max_lines) {
    for (std::size_t i = 0; i < n; ++i) out.push_back({Kind::Removed, std::string(a[head + i])});
    for (std::size_t j = 0; j < m; ++j) out.push_back({Kind::Added, std::string(b[head + j])});
  } else {
    // Longest common subsequence lengths from the ends; at most 401 × 401.
    const std::size_t w = m + 1;
    // The extra row and column stay 0: nothing matches once one side is used up. Lengths reach at
    // most 400, which fits 16 bits.
    std::vector<std::uint16_t> table((n + 1) * w, 0);
    auto cell = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return table[i * w + j]; };
    // Each cell reads its neighbours below and to the right, so the table has to be filled from
    // the end.
    for (std::size_t i = n; i-- > 0;)
      for (std::size_t j = m; j-- > 0;)
        cell(i, j) = a[head + i] == b[head + j] ? static_cast<std::uint16_t>(cell(i + 1, j + 1) + 1)
                                                : std::max(cell(i + 1, j), cell(i, j + 1));
    std::size_t i = 0, j = 0;
    // Walks the table from the start and keeps equal lines. On a tie the removal wins, so "a"
    // replaced by "b" gives the removed line first; once one side is used up, the rest of the
    // other follows.
    while (i < n || j < m) {
      if (i < n && j < m && a[head + i] == b[head + j]) {
        out.push_back({Kind::Same, std::string(a[head + i])});
        ++i;
        ++j;
      } else if (i < n && (j >= m || cell(i + 1, j) >= cell(i, j + 1))) {
        out.push_back({Kind::Removed, std::string(a[head + i])});
        ++i;
      } else {
        out.push_back({Kind::Added, std::string(b[head + j])});
        ++j;
      }
    }
  }

  // Tail lines are equal in both texts, so they are taken from the old one.
  for (std::size_t k = 0; k < std::min<std::size_t>(3, tail); ++k)
    out.push_back({Kind::Same, std::string(a[a.size() - tail + k])});
  if (tail >= 4) out.push_back(unchanged_note(tail - 3));
  return out;
}

std::string diff_lines(std::string_view old_text, std::string_view new_text) {
  std::string out;
  for (const DiffLine& line : line_diff(old_text, new_text)) {
    // Every line starts with a prefix, so `out` is empty only before the first one, even when that
    // line's text is empty.
    if (!out.empty()) out.push_back('\n');
    switch (line.kind) {
      case DiffLine::Kind::Same: out += "  "; break;
      case DiffLine::Kind::Removed: out += "- "; break;
      case DiffLine::Kind::Added: out += "+ "; break;
      case DiffLine::Kind::Elided: out += "  … "; break;
    }
    out += line.text;
  }
  return out;
}

std::string fenced_block(std::string_view body, std::string_view lang) {
  std::size_t longest = 0, run = 0;
  for (char c : body) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // In Markdown a run of backticks as long as the opening fence can close the block, so a run of 3
  // inside gives a fence of 4.
  const std::string fence(longest >= 3 ? longest + 1 : 3, '`');
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  return fmt::format("{}{}\n{}\n{}", fence, lang, body, fence);
}

}  // namespace tolvane::agents
