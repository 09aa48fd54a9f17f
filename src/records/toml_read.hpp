// Typed reading of fields out of a TOML table, with problems reported in
// the records' shared wording (records/problem.hpp): "missing field `x`",
// "invalid type: integer `5`, expected a string", "invalid length 2,
// expected 3".
#pragma once

#include "records/problem.hpp"

#include <toml++/toml.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::toml_read {

// Parses a whole document. toml++'s exceptions stop here; a problem reads
// "<what went wrong> at line L, column C". A key dotted more than
// `max_key_depth` times is refused before parsing: toml++ follows such a
// key by recursion and a hostile file would overflow the stack.
inline constexpr std::size_t max_key_depth = 128;
std::expected<toml::table, std::string> parse(std::string_view text);

// "invalid type: <what was found>, expected <expected>".
std::string invalid_type(const toml::node& found, std::string_view expected);

// How a found value is named in those texts: "integer `5`", "string \"x\"",
// "floating point `1.5`", "boolean `true`", "sequence", "map".
std::string describe(const toml::node& node);

// A value as T. T is one of bool, std::string, std::int64_t, std::int32_t,
// std::uint64_t, std::uint32_t, std::uint8_t, double, float. Integers are
// accepted where a float is asked for; an integer out of T's range gives
// "invalid value: integer `300`, expected u8".
template <typename T>
std::expected<T, std::string> value_as(const toml::node& node);

// The key's value as T, or "missing field `key`" when it is absent.
template <typename T>
std::expected<T, std::string> required(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (!node) return std::unexpected(records::missing_field(key));
  return value_as<T>(*node);
}

// The key's value as T, none when absent; present but wrong is a problem.
template <typename T>
std::expected<std::optional<T>, std::string> optional(const toml::table& table,
                                                      std::string_view key) {
  const toml::node* node = table.get(key);
  if (!node) return std::optional<T>{};
  auto value = value_as<T>(*node);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

// A nested table or array under `key`; `expected` names it in a problem
// ("struct Surfaces", "a sequence").
std::expected<const toml::table*, std::string> required_table(const toml::table& table,
                                                              std::string_view key,
                                                              std::string_view expected);
std::expected<const toml::array*, std::string> required_array(const toml::table& table,
                                                              std::string_view key,
                                                              std::string_view expected);

}  // namespace tolvane::toml_read
