// Word-level readers shared by the document reader, the anim reader and the
// shape lines.
#include "kromet/text.hpp"

#include "kromet/model.hpp"
#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace kromet {

namespace {

// Provides the small readers that turn pieces of a line into words, keywords, sizes, names,
// numbers, durations and offsets, along with formatting and saturating arithmetic helpers. Text is
// walked by decoded code point wherever white space or character counts matter, and by byte where
// only ASCII is accepted. Functions returning a string_view mostly hand back a slice of their
// argument, so the caller's text must outlive the result. The number readers signal refusal
// through an empty optional, while canvas sizes carry a fault of their own. No state is kept
// between calls.
constexpr std::string_view kKeywords[] = {"kromet", "size", "palette", "meta", "sprite",
                                          "draw",   "anim", "step",    "tween"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The last character before byte `end`, decoded backwards.
char32_t char_before(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const auto d = base::decode_utf8(s, start);
  if (start + d.length == end) return d.code_point;
  return static_cast<unsigned char>(s[end - 1]);
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size()) {
    const auto d = base::decode_utf8(text, b);
    if (!base::is_white_space(d.code_point)) break;
    b += d.length;
  }
  std::size_t e = text.size();
  while (e > b) {
    const char32_t c = char_before(text, e);
    if (!base::is_white_space(c)) break;
    std::size_t n = 1;
    if (c >= 0x80) {
      std::string tmp;
      // Encoding the character again tells how many bytes to step back, for example three for
      // U+2009.
      base::append_utf8(tmp, c);
      n = tmp.size();
    }
    e -= n;
  }
  return text.substr(b, e - b);
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // npos means the scan is between words. Otherwise it holds the byte where the current word
  // began, which is why a word running to the end of the text is added after the loop.
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    const auto d = base::decode_utf8(text, i);
    if (base::is_white_space(d.code_point)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.length;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view strip_comment(std::string_view text) {
  const std::size_t hash = text.find('#');
  if (hash == std::string_view::npos) return text;
  // A '#' opens a comment only at the start or after white space: "size 8x8 # note" is cut, "a#b"
  // is left whole.
  if (hash == 0 || base::is_white_space(char_before(text, hash))) return text.substr(0, hash);
  return text;
}

// The outer trim removes the gap left in front of a cut comment, so "  size 8x8 # note" becomes
// "size 8x8".
std::string_view prepare_line(std::string_view text) { return trim(strip_comment(trim(text))); }

bool is_keyword(std::string_view word) {
  const std::string lower = ascii_lower(word);
  for (auto k : kKeywords) {
    if (lower == k) return true;
  }
  return false;
}

// Matches without allocating and ignores ASCII case, so "  SIZE 8x8" yields "size". The result
// points into kKeywords, not into the line, and is empty when no keyword leads the line.
std::string_view line_keyword(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const auto d = base::decode_utf8(line, i);
    if (!base::is_white_space(d.code_point)) break;
    i += d.length;
  }
  // The longest keyword has seven letters, so a word that fills all eight places can't match. A
  // longer keyword would need a larger buffer.
  char word[8];
  std::size_t n = 0;
  for (; i < line.size() && n < sizeof word; ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c < 'a' || c > 'z') break;
    word[n++] = c;
  }
  // The word must end here: at the end of the line or at white space.
  if (n == 0 || (i < line.size() && !base::is_white_space(base::decode_utf8(line, i).code_point))) return {};
  for (auto k : kKeywords) {
    if (k == std::string_view(word, n)) return k;
  }
  return {};
}

// Written out separately from kKeywords, so a change to one must be made in the other.
std::string_view keyword_list() { return "kromet, size, palette, meta, sprite, draw, anim, step, tween"; }

// A blank line gives an empty string, which lets the header search compare the result directly.
std::string first_word_lower(std::string_view line) {
  const auto words = split_words(trim(line));
  if (words.empty()) return {};
  return ascii_lower(words.front());
}

std::string clip40(std::string_view text) {
  std::size_t i = 0;
  std::size_t n = 0;
  // Counts code points, not bytes, so the cut never splits a decoded character. Forty characters
  // come back unchanged; forty-one become the first forty plus the ellipsis.
  while (i < text.size() && n < 40) {
    i += base::decode_utf8(text, i).length;
    ++n;
  }
  std::string out(text.substr(0, i));
  if (i < text.size()) out += "…";
  return out;
}

std::string group_thousands(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three: 1234567 gets one
    // before the 2 and one before the 5. The test on i keeps 123456 from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Lowercasing first lets "16X16" read like "16x16". The split is at the first x, so in "8x8x8" the
// second side is "8x8" and its letter makes the whole token no size at all.
SizeReading parse_canvas_size(std::string_view token) {
  const std::string lower = ascii_lower(trim(token));
  const std::size_t x = lower.find('x');
  if (x == std::string::npos) return {};
  const std::string_view sides[2] = {trim(std::string_view(lower).substr(0, x)),
                                     trim(std::string_view(lower).substr(x + 1))};
  std::uint64_t values[2] = {0, 0};
  bool too_long[2] = {false, false};
  for (int s = 0; s < 2; ++s) {
    if (sides[s].empty()) return {};
    for (char c : sides[s]) {
      if (!is_digit(c)) return {};
      // Past this bound another digit might overflow 64 bits, so the side is only marked. The loop
      // goes on because a later non-digit must still reject the token.
      if (values[s] > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
        too_long[s] = true;
      } else {
        values[s] = values[s] * 10 + std::uint64_t(c - '0');
      }
    }
  }
  SizeReading r;
  // Zero is tested before the upper limit, so "0x" followed by a huge number reports Zero.
  if ((values[0] == 0 && !too_long[0]) || (values[1] == 0 && !too_long[1])) {
    r.fault = SizeFault::Zero;
    return r;
  }
  if (too_long[0] || too_long[1] || values[0] > kMaxSide || values[1] > kMaxSide) {
    r.fault = SizeFault::TooLarge;
    return r;
  }
  // The casts lose nothing only while kMaxSide fits in 16 bits.
  r.size = CanvasSize{static_cast<std::uint16_t>(values[0]), static_cast<std::uint16_t>(values[1])};
  return r;
}

bool is_usable_name(std::string_view name) {
  if (name.empty()) return false;
  const char first = name.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<char32_t> row_cells(std::string_view text) {
  std::vector<char32_t> out;
  // The byte count is an upper bound on the cells, since each cell uses at least one byte.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    const auto d = base::decode_utf8(text, i);
    out.push_back(d.code_point);
    i += d.length;
  }
  return out;
}

std::optional<float> parse_decimal(std::string_view text) {
  // std::from_chars does not accept a leading plus sign, so it is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Only digits, signs, a point and an exponent mark: no "inf", "nan" or hex.
  for (char c : text) {
    if (!(is_digit(c) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
  }
  float v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // Requiring the parse to end at the last character rejects "1.5.2", where a valid number is only
  // a prefix.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Yields whole milliseconds, at least 1: "250" and "250ms" give 250, "1.5s" gives 1500 and "0.2ms"
// gives 1. Fractions are accepted only with a unit.
std::optional<std::uint32_t> parse_duration(std::string_view text) {
  const std::string t = ascii_lower(trim(text));
  auto from_float = [](float v) -> std::uint32_t {
    if (!(v >= 1.0f)) return 1;
    // As a float this limit rounds up to 4294967296, so whatever passes below it fits the cast. An
    // infinite product from a huge number of seconds is caught here too.
    if (v >= 4294967295.0f) return 4294967295u;
    return static_cast<std::uint32_t>(v);
  };
  // Must come before the "s" test, which "250ms" would also satisfy, leaving "250m" to be refused.
  if (t.size() >= 2 && t.ends_with("ms")) {
    const auto v = parse_decimal(std::string_view(t).substr(0, t.size() - 2));
    if (!v) return std::nullopt;
    return from_float(*v);
  }
  if (t.ends_with("s")) {
    const auto v = parse_decimal(std::string_view(t).substr(0, t.size() - 1));
    if (!v) return std::nullopt;
    return from_float(*v * 1000.0f);
  }
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + std::uint64_t(c - '0');
    if (value > 4294967295u) return std::nullopt;
  }
  return value == 0 ? 1u : static_cast<std::uint32_t>(value);
}

std::optional<std::int32_t> parse_i32(std::string_view text, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    // The bound is one above the largest int32 so that -2147483648 can be read; the check after
    // the sign is applied refuses the positive 2147483648. Stopping here also keeps the 64-bit
    // value from overflowing.
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<Offset> parse_offset(std::string_view text) {
  text = trim(text);
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto x = parse_i32(trim(text.substr(0, comma)));
  // Everything after the first comma belongs to y, so "1,2,3" fails on the second comma.
  const auto y = parse_i32(trim(text.substr(comma + 1)));
  if (!x || !y) return std::nullopt;
  return Offset{*x, *y};
}

std::int64_t add_sat_i64(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    // A sum overflows only when both operands have the same sign, so the sign of b alone tells
    // which limit was crossed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

// Values outside the range stick to the nearer end: 3000000000 becomes 2147483647.
std::int32_t clamp_i32(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::uint64_t add_sat_u64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

// A product too large for 64 bits becomes the maximum, so a later comparison with a limit still
// sees a huge value rather than a small wrapped one.
std::uint64_t mul_sat_u64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

}  // namespace kromet
