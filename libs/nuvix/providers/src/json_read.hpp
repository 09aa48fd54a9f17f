// Tolerant readers over parsed replies: a member that is missing or of
// another JSON type gives an empty value, never an error. Also the one place
// where JSON is parsed from and written to text without exceptions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nuvix_ai/records.hpp"

namespace nuvix_providers::json_read {

using nuvix_ai::Json;

// Replies may nest at most this deep; deeper input is refused, so a hostile
// body cannot exhaust the stack of the tree's destructor.
inline constexpr int max_depth = 127;

// Parses one JSON value (white space around it only); the error is the
// parser's text.
std::expected<Json, std::string> parse(std::string_view text);

// Compact text with members sorted by name; invalid UTF-8 is replaced.
std::string dump(const Json& value);

const Json* member(const Json& object, std::string_view name);
std::string string_or_empty(const Json& object, std::string_view name);
std::optional<std::string> string_member(const Json& object, std::string_view name);
// A count: the low 32 bits of a non-negative JSON integer, else 0.
std::uint32_t count(const Json* value);
std::uint32_t count_member(const Json& object, std::string_view name);
bool non_empty_object(const Json& value);
// A float written as null when it is not finite.
Json finite_or_null(double value);

}  // namespace nuvix_providers::json_read
