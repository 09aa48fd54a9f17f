// Typed TOML field reading with the shared problem texts.
#include "records/toml_read.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace tolvane::toml_read {
namespace {

// Turns TOML text into a table and its nodes into typed C++ values, handing problems back as text.
// parse scans the raw text with line_of_deep_key first, so a key over the limit never reaches
// toml::parse. The required and optional templates in the header look a key up and pass its node
// to value_as. Wrong kinds met there, in required_table or in required_array are worded by
// invalid_type through describe. Tables and arrays come back as pointers into the caller's table,
// which must outlive them.
bool bare_key_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The line of the first key with more than `limit` dots, skipping strings
// and comments; none when every key is shallower. A float ("1.5") or a
// date-time counts one dot and is far below any limit that matters.
std::optional<std::size_t> line_of_deep_key(std::string_view text, std::size_t limit) {
  std::size_t line = 1;
  // Dots seen in the current key. Quoted parts and blanks leave the count alone, so a."b" . c
  // counts two, and with a limit of 1 the second dot returns the line.
  std::size_t dots = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '#') {
      while (i < n && text[i] != '\n') ++i;
      // The newline is left unread so that the code below counts the line and clears the dots.
      continue;
    }
    if (c == '"' || c == '\'') {
      const std::string triple(3, c);
      const bool escapes = c == '"';
      // Tested before the one-line form, since a triple also begins with one quote. An empty
      // string "" fails this test and closes at once in the other branch.
      if (text.substr(i, 3) == triple) {
        for (i += 3; i < n;) {
          if (escapes && text[i] == '\\') {
            // The two-character skip would step over an escaped newline uncounted, leaving later
            // line numbers one short.
            if (i + 1 < n && text[i + 1] == '\n') ++line;
            i += 2;
          } else if (text.substr(i, 3) == triple) {
            i += 3;
            while (i < n && text[i] == c) ++i;  // up to two quotes end the content
            break;
          } else {
            if (text[i] == '\n') ++line;
            ++i;
          }
        }
      } else {
        // An escape takes two characters, so \" does not close the string; between single quotes a
        // backslash is ordinary. The skip can carry i past n, hence the bound check that follows.
        for (++i; i < n && text[i] != c && text[i] != '\n';) i += escapes && text[i] == '\\' ? 2 : 1;
        if (i < n && text[i] == c) ++i;
      }
      continue;  // a quoted part of a key keeps the key going
    }
    if (c == '.') {
      if (++dots > limit) return line;
    } else if (c == '\n') {
      ++line;
      dots = 0;
    } else if (!bare_key_character(c) && c != ' ' && c != '\t') {
      // Characters such as = or a bracket end a key, so dots on either side of them are not added
      // together.
      dots = 0;
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace

std::expected<toml::table, std::string> parse(std::string_view text) {
  if (auto line = line_of_deep_key(text, max_key_depth))
    return std::unexpected(
        fmt::format("a key is dotted more than {} times at line {}", max_key_depth, *line));
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    return std::unexpected(records::at_line_column(error.description(), where.line, where.column));
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::string invalid_type(const toml::node& found, std::string_view expected) {
  return records::invalid_type(describe(found), expected);
}

std::string describe(const toml::node& node) {
  if (const auto* text = node.as_string()) return records::found_string(records::debug_quoted(text->get()));
  if (const auto* integer = node.as_integer()) return records::found_integer(integer->get());
  if (const auto* real = node.as_floating_point()) return records::found_float(real->get());
  if (const auto* flag = node.as_boolean()) return records::found_boolean(flag->get());
  if (node.is_array()) return std::string(records::found_sequence);
  if (node.is_table()) return std::string(records::found_map);
  // What remains is a date, a time or a date-time, all given the same name.
  return "datetime";
}

template <typename T>
std::expected<T, std::string> value_as(const toml::node& node) {
  if constexpr (std::is_same_v<T, bool>) {
    if (const auto* flag = node.as_boolean()) return flag->get();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (const auto* text = node.as_string()) return text->get();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (const auto* real = node.as_floating_point()) return static_cast<T>(real->get());
    // A large integer is rounded to what T can hold: 16777217 read as float gives 16777216.
    if (const auto* integer = node.as_integer()) return static_cast<T>(integer->get());
  } else {
    if (const auto* integer = node.as_integer()) {
      std::int64_t value = integer->get();
      // in_range compares by value, without sign conversion, so -1 asked for as std::uint32_t is
      // refused instead of wrapping to 4294967295.
      if (std::in_range<T>(value)) return static_cast<T>(value);
      return std::unexpected(records::out_of_range(value, records::expected_name<T>()));
    }
  }
  return std::unexpected(invalid_type(node, records::expected_name<T>()));
}

// The body of value_as is visible only here, so these lines supply the code that the header's
// templates link to. A further T needs its own line.
template std::expected<bool, std::string> value_as<bool>(const toml::node&);
template std::expected<std::string, std::string> value_as<std::string>(const toml::node&);
template std::expected<std::int64_t, std::string> value_as<std::int64_t>(const toml::node&);
template std::expected<std::int32_t, std::string> value_as<std::int32_t>(const toml::node&);
template std::expected<std::uint64_t, std::string> value_as<std::uint64_t>(const toml::node&);
template std::expected<std::uint32_t, std::string> value_as<std::uint32_t>(const toml::node&);
template std::expected<std::uint8_t, std::string> value_as<std::uint8_t>(const toml::node&);
template std::expected<double, std::string> value_as<double>(const toml::node&);
template std::expected<float, std::string> value_as<float>(const toml::node&);

std::expected<const toml::table*, std::string> required_table(const toml::table& table,
                                                              std::string_view key,
                                                              std::string_view expected) {
  const toml::node* node = table.get(key);
  if (!node) return std::unexpected(records::missing_field(key));
  if (const auto* inner = node->as_table()) return inner;
  return std::unexpected(invalid_type(*node, expected));
}

std::expected<const toml::array*, std::string> required_array(const toml::table& table,
                                                              std::string_view key,
                                                              std::string_view expected) {
  const toml::node* node = table.get(key);
  if (!node) return std::unexpected(records::missing_field(key));
  // Only the node's kind is checked: an empty array is returned like a full one.
  if (const auto* list = node->as_array()) return list;
  return std::unexpected(invalid_type(*node, expected));
}

}  // namespace tolvane::toml_read
