// JSON as tolvane reads and writes it: RFC 8259 with a nesting limit, no
// byte-order mark, nothing but white space after the document, duplicate
// keys refused where a record asks for it; written with the shortest float
// that reads back the same and text that is always valid UTF-8.
#pragma once

// Declarations only: files that merely pass JSON values around do not pay
// for the full library. Callers that build or inspect values include
// <nlohmann/json.hpp> themselves.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tolvane::json {

// Arrays and objects may nest this deep; one level more is refused, so a
// hostile document cannot exhaust the stack of whoever walks the value.
inline constexpr std::size_t max_depth = 127;

struct JsonError {
  std::string message;  // names the line and column, both counted from 1
  std::size_t line = 0;
  std::size_t column = 0;  // in bytes
};

struct ReadOptions {
  // Records whose meaning would change with a silently dropped duplicate
  // (the last one would win) ask for a refusal instead.
  bool refuse_duplicate_keys = false;
};

// Reads one JSON document. Number kinds are as nlohmann gives them: a
// non-negative integer is unsigned (2^63 and up included), a negative one
// signed, anything with a fraction or exponent (or beyond 64 bits) a float.
// A caller that needs a signed value must check `is_number_unsigned()` and
// the range before `get<std::int64_t>()`, which would wrap silently.
[[nodiscard]] std::expected<nlohmann::json, JsonError> read(std::string_view text,
                                                            ReadOptions options = {});

// The same for records whose key order matters.
[[nodiscard]] std::expected<nlohmann::ordered_json, JsonError> read_ordered(
    std::string_view text, ReadOptions options = {});

enum class Layout {
  Compact,   // request bodies
  Indented,  // files a person may open: two spaces a level
};

// Writes a value. Control characters are escaped (\b \t \n \f \r, else
// \u00xx), other characters are written as they are; bytes that are not
// UTF-8 become U+FFFD; a float that is not finite is written as null.
std::string write(const nlohmann::json& value, Layout layout);
std::string write(const nlohmann::ordered_json& value, Layout layout);

}  // namespace tolvane::json
