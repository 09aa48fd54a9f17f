// The first syntax fault of a JSON text in the words the record readers
// use ("EOF while parsing a list", "expected `,` or `]`", "trailing comma",
// "recursion limit exceeded", …) and its place: the line counted from 1 and
// the column counting the bytes of that line up to and including the byte
// where reading stopped (the end of the text gives the length of its last
// line; an empty text is line 1, column 0).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::records {

struct JsonSyntaxError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
};

// Arrays and objects may nest this deep; the opening bracket of one level
// more is refused.
inline constexpr std::size_t json_nesting_limit = 127;

// None when the text is one well-formed JSON value with nothing but white
// space around it.
std::optional<JsonSyntaxError> json_syntax_error(std::string_view text);

}  // namespace tolvane::records
