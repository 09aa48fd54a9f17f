// The shared problem texts and found-value names.
#include "records/problem.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace tolvane::records {

// Puts together the wording of problems as plain strings; the functions keep no state and leave
// the place in the record to the caller. The found_ functions name a value in the form
// invalid_type() takes as `found`: found_float(1.5) with "a boolean" gives "invalid type: floating
// point `1.5`, expected a boolean".
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string out_of_range(std::int64_t value, std::string_view expected) {
  return fmt::format("invalid value: integer `{}`, expected {}", value, expected);
}

// A separate overload, so values above the signed 64-bit maximum keep their digits instead of
// turning negative.
std::string out_of_range(std::uint64_t value, std::string_view expected) {
  return fmt::format("invalid value: integer `{}`, expected {}", value, expected);
}

std::string unknown_variant(std::string_view name, std::string_view expected) {
  return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

std::string at_line_column(std::string_view message, std::size_t line, std::size_t column) {
  return fmt::format("{} at line {}, column {}", message, line, column);
}

std::string found_integer(std::int64_t value) { return fmt::format("integer `{}`", value); }
std::string found_integer(std::uint64_t value) { return fmt::format("integer `{}`", value); }

std::string found_float(double value) {
  std::string text;
  // NaN and the infinities are named first; below they would get ".0" added.
  if (std::isnan(value)) {
    text = "NaN";
  } else if (std::isinf(value)) {
    text = value > 0 ? "inf" : "-inf";
  } else {
    // The shortest form of a double that reads back exactly takes at most 24 characters, so
    // to_chars cannot run out of room. 1e22 comes out as `1e+22` and, having an `e`, gets no ".0".
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    text.assign(buffer, end);
    // Written as a float even when whole: 720 reads back as 720.0.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
  }
  return fmt::format("floating point `{}`", text);
}

std::string found_boolean(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string found_string(std::string_view quoted) { return fmt::format("string {}", quoted); }

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

}  // namespace tolvane::records
