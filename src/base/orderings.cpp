// The shared orders of listed records.
#include "base/orderings.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>
#include <locale.h>
#include <wctype.h>

#include <algorithm>

namespace tolvane::order {
namespace {

// Comparison tests for sorting records by text, path or time. The name-based ones fold their texts
// through lower_fold, which uses one locale made on first use and kept for the life of the
// process, so results do not depend on the user's locale. The combined orders try their first key
// and go on to the next only when it ties. Two elements of which neither comes before the other
// count as equal, so a stable sort leaves them as they were.
locale_t utf8_locale() {
  static const locale_t locale = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return locale;
}

}  // namespace

std::string lower_fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t locale = utf8_locale();
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t len = ::base::utf8_sequence_length(text, at);
    if (len == 0) {
      out.push_back(text[at++]);
      continue;
    }
    char32_t cp = ::base::decode_utf8(text, at).code_point;
    // Without the locale only ASCII letters are folded; other characters stay as they are.
    if (locale) cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), locale));
    else if (cp < 0x80) cp = static_cast<char32_t>(std::tolower(static_cast<int>(cp)));
    ::base::append_utf8(out, cp);
    // Advances by the length read, as the lower-case form may take a different number of bytes.
    at += len;
  }
  return out;
}

bool folded_before(std::string_view a, std::string_view b) { return lower_fold(a) < lower_fold(b); }

bool ascii_upper_before(std::string_view a, std::string_view b) {
  // Upper-casing places "_" (95) after the letters (65 to 90); lower-casing would place it before
  // them.
  auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) {
    // Compared as unsigned, so bytes from 0x80 up sort after ASCII even where char is signed.
    return static_cast<unsigned char>(up(x)) < static_cast<unsigned char>(up(y));
  });
}

// "a/b" comes before "a-b", although "-" is the smaller byte than "/": the first component "a" is
// a prefix of "a-b".
bool path_before(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const auto& x, const auto& y) { return x.native() < y.native(); });
}

std::optional<UtcTime> order_time(std::optional<std::string_view> text, bool trim) {
  if (!text) return std::nullopt;
  return parse_rfc3339(trim ? ::base::trim_white_space(*text) : *text);
}

bool name_then_path_before(std::string_view name_a, const std::filesystem::path& path_a, std::string_view name_b,
                           const std::filesystem::path& path_b) {
  const std::string fa = lower_fold(name_a), fb = lower_fold(name_b);
  if (fa != fb) return fa < fb;
  return path_before(path_a, path_b);
}

bool folded_then_bytes_before(std::string_view a1, std::string_view a2, std::string_view b1, std::string_view b2) {
  const std::string fa = lower_fold(a1), fb = lower_fold(b1);
  if (fa != fb) return fa < fb;
  return a2 < b2;
}

bool newest_first_before(const std::optional<UtcTime>& a, const std::optional<UtcTime>& b) {
  if (a && b) return *a > *b;
  // Two missing times are equal: neither comes first.
  return a.has_value() && !b.has_value();
}

bool flag_then_newest_before(bool flag_a, const std::optional<UtcTime>& a, bool flag_b, const std::optional<UtcTime>& b) {
  if (flag_a != flag_b) return flag_a;
  return newest_first_before(a, b);
}

bool newest_then_name_before(const std::optional<UtcTime>& a, std::string_view name_a, const std::optional<UtcTime>& b,
                             std::string_view name_b) {
  // Asking both ways round tells a real difference from a tie; only when neither is newer does the
  // name decide.
  if (newest_first_before(a, b) || newest_first_before(b, a)) return newest_first_before(a, b);
  return folded_before(name_a, name_b);
}

}  // namespace tolvane::order
