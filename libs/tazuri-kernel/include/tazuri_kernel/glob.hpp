// Path globs: one-line rules naming sets of machine paths ("/srv/**",
// "/home/*/notes.txt"), compiled once and matched in time linear in the
// product of path and rule, never backtracking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tazuri_kernel {

struct GlobElement {
  enum class Kind : std::uint8_t { AnyRun, AnyOne, Literal } kind = Kind::Literal;
  char32_t literal = 0;
};

struct GlobPart {
  bool any_depth = false;
  std::vector<GlobElement> elements;  // a name part
};

struct Glob {
  std::string text;
  std::vector<GlobPart> parts;
  bool everything = false;
};

// A Glob, or the one sentence that says why the rule is not one.
[[nodiscard]] std::expected<Glob, std::string> glob_compile(std::string_view rule);
bool glob_matches(const Glob& glob, std::string_view path);
// At most n characters, every control character shown as "?".
std::string quote_excerpt(std::string_view text, std::size_t n);

}  // namespace tazuri_kernel
