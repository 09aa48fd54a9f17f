// Reading records out of JSON values: typed scalars, records in object or
// array form, lists, unit variants, and the place of a problem in the text.
#include "records/json_record.hpp"

#include "base/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace tolvane::records {
namespace {

// Skips the four characters JSON allows between tokens; gives text.size() when nothing else
// follows.
std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  return i;
}

// The end of the string token that starts at `i` (just past its quote).
std::size_t skip_string(std::string_view text, std::size_t i) {
  // A backslash takes the next character with it, so an escaped quote doesn't end the string: for
  // "a\"b" the index goes 1, 2, 4, 5 and the result is 6.
  ++i;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  // A backslash at the very end can carry `i` past the text; the clamp keeps the result usable as
  // an offset.
  return std::min(i + 1, text.size());
}

// The end of the value that starts at `i`. The text has been read as valid
// JSON already, so brackets balance and strings end.
std::size_t skip_value(std::string_view text, std::size_t i) {
  if (i >= text.size()) return i;
  if (text[i] == '"') return skip_string(text, i);
  if (text[i] == '{' || text[i] == '[') {
    std::size_t depth = 0;
    while (i < text.size()) {
      char c = text[i];
      // Strings are skipped whole, so a bracket inside one doesn't change the depth.
      if (c == '"') {
        i = skip_string(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // Numbers, true, false and null have no closing mark; they run up to a separator, a bracket or
  // white space.
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ' ' &&
         text[i] != '\t' && text[i] != '\n' && text[i] != '\r')
    ++i;
  return i;
}

// Where the value at `path` starts in the text; as far as the path can be
// followed.
std::size_t locate(std::string_view text, const Path& path) {
  // Each step moves `i` from the start of a container to the start of one value in it. In {"a":
  // [10, 20]} the path a, 1 goes from 0 to 6 and then to 11.
  std::size_t i = skip_space(text, 0);
  for (const Step& step : path) {
    if (i >= text.size()) return text.size();
    char open = text[i];
    // The value isn't the kind of container the step needs, so its own start is the best place to
    // report.
    if (open != (step.is_index ? '[' : '{')) return i;
    // Kept as the answer for a key or index that isn't there: a missing field is reported at the
    // start of its record.
    std::size_t here = i;
    i = skip_space(text, i + 1);
    bool found = false;
    for (std::size_t n = 0; i < text.size() && text[i] != '}' && text[i] != ']'; ++n) {
      if (!step.is_index) {
        std::size_t key_end = skip_string(text, i);
        // The key is decoded before it is compared, because the path holds decoded keys and the
        // text may spell one with escapes. The `false` turns off exceptions; a bad token counts as
        // an empty key.
        Json token = Json::parse(text.substr(i, key_end - i), nullptr, false);
        std::string key = token.is_string() ? token.get<std::string>() : std::string();
        i = skip_space(text, key_end);
        i = skip_space(text, i + 1);  // the colon
        if (key == step.key) {
          found = true;
          break;
        }
      } else if (n == step.index) {
        found = true;
        break;
      }
      // Here `i` is at a value that isn't wanted, whether an element or the value of another key;
      // step over it and its comma.
      i = skip_space(text, skip_value(text, i));
      if (i < text.size() && text[i] == ',') i = skip_space(text, i + 1);
    }
    if (!found) return here;
  }
  return i;
}


}  // namespace

namespace {

// Both count from 1, and columns count bytes, so a two-byte character before the place moves it by
// two.
struct Place {
  std::size_t line = 1;
  std::size_t column = 1;
};

// Only newlines before the offset count. If the value starts at offset 9 and the last newline is
// at 1, `line_start` is 2 and the column is 8.
Place place_of(std::string_view text, const Path& path) {
  std::size_t offset = locate(text, path);
  Place place;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i)
    if (text[i] == '\n') {
      ++place.line;
      line_start = i + 1;
    }
  place.column = offset - line_start + 1;
  return place;
}

}  // namespace

// `text` must be the very text the value was parsed from, since the path is followed through it
// again.
std::string located(std::string_view text, const Problem& problem) {
  Place place = place_of(text, problem.path);
  return at_line_column(problem.message, place.line, place.column);
}

std::string located_plain(std::string_view text, const Problem& problem) {
  Place place = place_of(text, problem.path);
  return fmt::format("{} at line {} column {}", problem.message, place.line, place.column);
}

// Names the value that was found, for error messages. Strings are written back as JSON, so quotes
// and control characters in them come out escaped.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return found_boolean(value.get<bool>());
    case Json::value_t::number_unsigned: return found_integer(value.get<std::uint64_t>());
    case Json::value_t::number_integer: return found_integer(value.get<std::int64_t>());
    case Json::value_t::number_float: return found_float(value.get<double>());
    case Json::value_t::string: return found_string(json::write(value, json::Layout::Compact));
    case Json::value_t::array: return std::string(found_sequence);
    case Json::value_t::object: return std::string(found_map);
    default: return "value";
  }
}

// The parser stores integers without a minus sign as unsigned, so this refuses negative numbers
// and also 3.0, which is a float.
Read<std::uint64_t> Reader::unsigned64(const Json& v) const {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  return std::unexpected(invalid_type(v, expected_name<std::uint64_t>()));
}

Read<std::int64_t> Reader::signed64(const Json& v) const {
  // is_number_integer() is true for unsigned values as well. Without the second test, 2^63 would
  // be taken here and wrap to a negative number instead of reaching the range check.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    std::uint64_t n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(problem(out_of_range(n, expected_name<std::int64_t>())));
    return static_cast<std::int64_t>(n);
  }
  return std::unexpected(invalid_type(v, expected_name<std::int64_t>()));
}

Read<std::int32_t> Reader::signed32(const Json& v) const {
  if (!v.is_number_integer()) return std::unexpected(invalid_type(v, expected_name<std::int32_t>()));
  if (v.is_number_unsigned()) {
    std::uint64_t n = v.get<std::uint64_t>();
    // Compared as unsigned, before narrowing: 2147483647 passes and 2147483648 is out of range.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return std::unexpected(problem(out_of_range(n, expected_name<std::int32_t>())));
    return static_cast<std::int32_t>(n);
  }
  std::int64_t n = v.get<std::int64_t>();
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(problem(out_of_range(n, expected_name<std::int32_t>())));
  return static_cast<std::int32_t>(n);
}

// Integers are accepted too; beyond 2^53 they may be rounded to the nearest double.
Read<double> Reader::float64(const Json& v) const {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float()) return v.get<double>();
  return std::unexpected(invalid_type(v, expected_name<double>()));
}

Read<std::uint32_t> Reader::unsigned32(const Json& v) const {
  // A negative number fails here as a wrong type, not as out of range.
  if (!v.is_number_unsigned()) return std::unexpected(invalid_type(v, expected_name<std::uint32_t>()));
  std::uint64_t n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(problem(out_of_range(n, expected_name<std::uint32_t>())));
  return static_cast<std::uint32_t>(n);
}

Read<float> Reader::float32(const Json& v) const {
  // Integers go straight to float, so they are rounded once and not a second time by way of
  // double.
  if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
  if (v.is_number_float()) return static_cast<float>(v.get<double>());
  return std::unexpected(invalid_type(v, expected_name<float>()));
}

Read<bool> Reader::boolean(const Json& v) const {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(invalid_type(v, expected_name<bool>()));
}

Read<std::string> Reader::text(const Json& v) const {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(invalid_type(v, expected_name<std::string>()));
}

Read<std::array<float, 2>> Reader::pair(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a tuple of size 2"));
  // The length is checked before any element is read, so ["x", 1, 2] is reported for its size and
  // not for the string.
  if (v.size() != 2) return std::unexpected(problem(invalid_length(v.size(), "a tuple of size 2")));
  std::array<float, 2> out{};
  for (std::size_t i = 0; i < 2; ++i) {
    auto n = inside(Step::element(i), [&] { return float32(v[i]); });
    if (!n) return std::unexpected(std::move(n.error()));
    out[i] = *n;
  }
  return out;
}

// Takes a record as an object, matched by key in any order, or as an array, matched by position in
// `fields`. `read_field` gets the field's index and its value and stores it; the first failure
// ends the read, and fields already stored stay stored.
std::expected<void, Problem> read_record(Reader& r, const Json& node, std::string_view record,
                                         std::span<const Field> fields,
                                         const FieldReader& read_field) {
  auto nullable = [](Presence p) { return p == Presence::Optional || p == Presence::RequiredInArray; };
  if (node.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : node.items()) {
      // A key that matches no field falls through this loop and is ignored.
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        if (seen[i]) return std::unexpected(r.problem(duplicate_field(key)));
        seen[i] = true;
        // Null counts as present but isn't passed on, so the target keeps what it held. For other
        // kinds of field `read_field` gets the null and decides.
        if (value.is_null() && nullable(fields[i].presence)) break;
        auto done = r.inside(Step::member(key), [&] { return read_field(i, value); });
        if (!done) return done;
        break;
      }
    }
    // Checked in the order of `fields`, so the first missing one is named. RequiredInArray fields
    // may be left out of an object.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].presence == Presence::Required)
        return std::unexpected(r.problem(missing_field(fields[i].key)));
    return {};
  }
  if (node.is_array()) {
    if (node.size() > fields.size())
      return std::unexpected(
          r.problem(invalid_length(node.size(), "fewer elements in array")));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= node.size()) {
        // A short array may only drop fields that are neither Required nor RequiredInArray. With
        // two fields, [1] fails if the second is RequiredInArray, though an object without it
        // would pass.
        if (fields[i].presence == Presence::Required || fields[i].presence == Presence::RequiredInArray)
          return std::unexpected(r.problem(invalid_length(
              node.size(), fmt::format("{} with {} elements", record, fields.size()))));
        continue;
      }
      const Json& value = node[i];
      if (value.is_null() && nullable(fields[i].presence)) continue;
      auto done = r.inside(Step::element(i), [&] { return read_field(i, value); });
      if (!done) return done;
    }
    return {};
  }
  return std::unexpected(r.invalid_type(node, record));
}

Json float32_json(float value) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(value)) return Json(nullptr);
  // The float's own shortest digits, read as the double nearest them: the
  // double writer then gives those same digits back.
  char buffer[32];
  // For 0.1f this gives the digits 0.1, while a plain cast to double would be written as
  // 0.10000000149011612. to_chars adds no terminator, so `end` marks where the digits stop.
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  double nearest = 0.0;
  std::from_chars(buffer, end, nearest);
  return Json(nearest);
}

// Accepts "Name" and {"Name": null} alike. The name isn't checked against a list here; that is
// left to the caller.
Read<std::string> variant_name(Reader& r, const Json& node, std::string_view expected) {
  if (node.is_string()) return node.get<std::string>();
  if (node.is_object() && node.size() == 1) {
    auto member = node.begin();
    const std::string& name = member.key();
    const Json& value = member.value();
    // A payload is refused, and the problem is placed at the member's value and not at the object.
    if (!value.is_null())
      return std::unexpected(r.inside(Step::member(name), [&] { return r.invalid_type(value, "unit variant"); }));
    return std::string(name);
  }
  return std::unexpected(r.invalid_type(node, expected));
}


}  // namespace tolvane::records
