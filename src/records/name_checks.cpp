// The name and path predicates. Letters and digits of other scripts are
// asked of the C.UTF-8 locale's character classes (made once, never the
// process's own locale, which the user's environment may change); where
// that locale is missing only ASCII letters and digits count.
#include "records/name_checks.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <locale.h>
#include <wctype.h>

namespace tolvane::records {
namespace {

template <typename F>
bool any_char(std::string_view text, F&& bad) {
  for (std::size_t at = 0; at < text.size();) {
    ::base::Utf8Char c = ::base::decode_utf8(text, at);
    if (bad(c.code_point)) return true;
    at += c.length;
  }
  return false;
}

bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

locale_t unicode_classes() {
  static const locale_t classes = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return classes;
}

bool letter_or_digit(char32_t c) {
  if (c < 0x80) return ascii_alnum(c);
  locale_t classes = unicode_classes();
  if (!classes) return false;
  auto wide = static_cast<wint_t>(c);
  return ::iswalpha_l(wide, classes) != 0 || ::iswdigit_l(wide, classes) != 0;
}

}  // namespace

bool ref_name_has_bad_char(std::string_view text) {
  return any_char(text, [](char32_t c) {
    switch (c) {
      case U'~': case U'^': case U':': case U'?': case U'*': case U'[': case U'\\': return true;
      default: return is_control(c) || ::base::is_white_space(c);
    }
  });
}

bool ref_name_has_bad_component(std::string_view text) {
  while (true) {
    std::size_t slash = text.find('/');
    std::string_view component = text.substr(0, slash);
    if (component.empty() || component.front() == '.') return true;
    if (slash == std::string_view::npos) return false;
    text.remove_prefix(slash + 1);
  }
}

bool has_non_alnum_ascii(std::string_view text) {
  return any_char(text, [](char32_t c) { return !ascii_alnum(c); });
}

bool has_char_outside_name_set(std::string_view text) {
  return any_char(text, [](char32_t c) {
    switch (c) {
      case U'+': case U'-': case U'.': case U'@': case U'_': return false;
      default: return !letter_or_digit(c);
    }
  });
}

bool path_has_parent_dir(const std::filesystem::path& path) {
  for (const auto& component : path)
    if (component == "..") return true;
  return false;
}

}  // namespace tolvane::records
