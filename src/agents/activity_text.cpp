// The activity text helpers.
#include "agents/activity_text.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>
#include <fmt/format.h>

namespace tolvane::agents {
namespace {

// Calls `word` for each run of non-white-space characters.
template <typename F>
void for_each_word(std::string_view text, F&& word) {
  std::size_t at = 0;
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
  if (start != std::string_view::npos) word(text.substr(start));
}

// Drops the last character of a UTF-8 text.
void pop_char(std::string& text) {
  while (!text.empty()) {
    const unsigned char b = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((b & 0xC0) != 0x80) return;
  }
}

void trim_end(std::string& text) { text.resize(::base::trim_white_space(text).data() - text.data() + ::base::trim_white_space(text).size()); }

std::size_t char_boundary_at_or_below(std::string_view text, std::size_t max) {
  std::size_t cut = std::min(max, text.size());
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

std::string collapse_ws(std::string_view text) {
  std::string out;
  for_each_word(text, [&](std::string_view word) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  });
  return out;
}

std::string collapse_ws_clip(std::string_view text, std::size_t max) {
  std::string out;
  std::size_t count = 0;
  bool stopped = false;
  bool first = true;
  for_each_word(text, [&](std::string_view word) {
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
  if (more && !out.ends_with("…") && ::base::utf8_length(out) < max) out += "…";
  return out;
}

std::string clip_bytes_note(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  const std::size_t cut = char_boundary_at_or_below(text, max);
  return fmt::format("{}\n…{} more bytes", text.substr(0, cut), text.size() - cut);
}

std::string clip_ellipsis(std::string_view text, std::size_t n) {
  if (::base::utf8_length(text) <= n) return std::string(text);
  std::string out(::base::utf8_prefix(text, n == 0 ? 0 : n - 1));
  trim_end(out);
  out += "…";
  return out;
}

void budget_section_texts(std::vector<StepSection>& sections) {
  std::size_t budget = step_text_bytes;
  auto limit = [](std::size_t room) { return room >= 65 ? room : std::size_t{64}; };
  for (StepSection& section : sections) {
    std::size_t used = 0;
    if (section.body == StepSection::Body::Pair) {
      section.text = clip_bytes_note(section.text, limit(budget / 2));
      const std::size_t room = budget > section.text.size() ? budget - section.text.size() : 0;
      section.after = clip_bytes_note(section.after, limit(room));
      used = section.text.size() + section.after.size();
    } else {
      section.text = clip_bytes_note(section.text, limit(budget));
      used = section.text.size();
    }
    budget = budget > used ? budget - used : 0;
  }
}

std::string fmt_elapsed(std::chrono::nanoseconds elapsed) {
  const auto ms = static_cast<__int128>(elapsed.count()) / 1'000'000;
  const auto whole = static_cast<long long>(ms);
  if (ms < 1000) return fmt::format("{}ms", whole);
  if (ms < 60'000) return fmt::format("{:.1f}s", static_cast<double>(whole) / 1000.0);
  if (ms < 3'600'000) return fmt::format("{}m {}s", whole / 60'000, (whole / 1000) % 60);
  return fmt::format("{}h {}m", whole / 3'600'000, (whole / 60'000) % 60);
}

}  // namespace tolvane::agents
