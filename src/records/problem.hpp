// The vocabulary every reader of the program's own records speaks: where in
// a record a problem is (a path of member keys and element indexes), the
// problem as a value, which presence a field has, and the problem texts
// users see ("missing field `x`", "invalid type: integer `5`, expected a
// string", "invalid length 2, expected 3", "invalid value: integer `300`,
// expected u8", "unknown variant `x`, expected `a` or `b`").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tolvane::records {

// One step from a value to a value inside it.
struct Step {
  std::string key;        // an object member, when `is_index` is false
  std::size_t index = 0;  // an array element
  bool is_index = false;

  static Step member(std::string key) { return Step{std::move(key), 0, false}; }
  static Step element(std::size_t index) { return Step{{}, index, true}; }
};

using Path = std::vector<Step>;

// What went wrong and where: the reader of the text turns the path into a
// place (line and column) when it reports the problem.
struct Problem {
  std::string message;
  Path path;
};

template <typename T>
using Read = std::expected<T, Problem>;

// How a record's field may be absent.
enum class Presence {
  Required,         // missing refuses the record
  Defaulted,        // missing takes the default; null refuses
  Optional,         // missing or null is none
  RequiredInArray,  // like Optional, but an array form must hold it
};

struct Field {
  std::string_view key;
  Presence presence = Presence::Required;
};

// ------------------------------------------------------ the problem texts

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// `found` as the found-value names below give it.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string out_of_range(std::int64_t value, std::string_view expected);
std::string out_of_range(std::uint64_t value, std::string_view expected);
// `expected` already in its words ("`left` or `right`").
std::string unknown_variant(std::string_view name, std::string_view expected);
// "<message> at line L, column C", both counted from 1.
std::string at_line_column(std::string_view message, std::size_t line, std::size_t column);

// How a found value is named in those texts.
std::string found_integer(std::int64_t value);    // integer `5`
std::string found_integer(std::uint64_t value);   // integer `5`
std::string found_float(double value);            // floating point `1.5`, `NaN`, `inf`
std::string found_boolean(bool value);            // boolean `true`
std::string found_string(std::string_view quoted);  // string "x", quoted by the format

// A text in double quotes with its quotes, backslashes and control
// characters escaped (`\n`, `\r`, `\t`, else `\u{1b}`), as problem texts
// and log lines show names and paths.
std::string debug_quoted(std::string_view text);
inline constexpr std::string_view found_sequence = "sequence";
inline constexpr std::string_view found_map = "map";

// How an expected scalar type is named: "a boolean", "a string", "i64",
// "i32", "u64", "u32", "u8", "f64", "f32".
template <typename T>
constexpr std::string_view expected_name() {
  if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else {
    static_assert(std::is_same_v<T, float>, "no name for this type");
    return "f32";
  }
}

}  // namespace tolvane::records
