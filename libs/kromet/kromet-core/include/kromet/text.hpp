// Small readers and writers of words that every part of the document format
// shares: trimming, comments, keywords, names, sizes, durations, offsets,
// quoting and number grouping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kromet {

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view text);
// Maximal runs of characters that are not Unicode white space.
std::vector<std::string_view> split_words(std::string_view text);
std::string ascii_lower(std::string_view text);

// The text cut before its first `#` when that `#` starts the text or follows
// white space; unchanged otherwise.
std::string_view strip_comment(std::string_view text);
// The text trimmed, comment-stripped and trimmed again; empty means blank.
std::string_view prepare_line(std::string_view text);

// One of the nine line starters, compared ASCII case-insensitively.
bool is_keyword(std::string_view word);
// The line starter the line's first word is (lower case), or empty.
std::string_view line_keyword(std::string_view line);
// The nine line starters in the order messages list them, joined by ", ".
std::string_view keyword_list();
// The first word of the trimmed line, ASCII-lowercased.
std::string first_word_lower(std::string_view line);

// The first 40 characters of the text, then "…" when it is longer.
std::string clip40(std::string_view text);
// "16,777,216" for 16777216.
std::string group_thousands(std::uint64_t value);

enum class SizeFault : std::uint8_t { NotASize, Zero, TooLarge };
struct CanvasSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};
struct SizeReading {
  std::optional<CanvasSize> size;
  SizeFault fault = SizeFault::NotASize;
};
// `WxH` with both sides 1 to 512.
SizeReading parse_canvas_size(std::string_view token);

// A first ASCII letter, then ASCII letters, digits, `_` and `-`.
bool is_usable_name(std::string_view name);
// One entry per character (code point) of the text, blanks included.
std::vector<char32_t> row_cells(std::string_view text);

// `120`, `120ms`, `1.5s`: milliseconds, at least 1, saturating at the
// largest 32-bit value. Not-a-number and infinities are no duration.
std::optional<std::uint32_t> parse_duration(std::string_view text);
// `x,y`: two whole numbers that fit 32 bits.
struct Offset {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
};
std::optional<Offset> parse_offset(std::string_view text);
// A whole number with an optional sign that fits 32 bits.
std::optional<std::int32_t> parse_i32(std::string_view text, bool allow_minus = true);
// A finite decimal floating-point number in single precision (optional sign,
// digits, fraction, exponent); no hexadecimal, infinities or not-a-number.
std::optional<float> parse_decimal(std::string_view text);

// Saturating arithmetic for offsets and budgets.
std::int64_t add_sat_i64(std::int64_t a, std::int64_t b);
std::int32_t clamp_i32(std::int64_t v);
std::uint64_t add_sat_u64(std::uint64_t a, std::uint64_t b);
std::uint64_t mul_sat_u64(std::uint64_t a, std::uint64_t b);

}  // namespace kromet
