// The services' records: UUIDs, the value keeping repeated keys, and the
// lenient list of texts.
#include "records/wire.hpp"

#include "base/white_space.hpp"
#include "records/json_syntax.hpp"

#include <strict_json/strict_json.hpp>

#include <fmt/format.h>

namespace tolvane::records {
namespace {

// Reads the services' text into UUIDs, JSON values and lists of strings, and writes UUIDs back as
// text. Uuid::parse strips a wrapper and packs the digits that hex_digit decodes, two to a byte;
// Uuid::text reverses this. wire_parse keeps repeated keys in the value, and scans a refused text
// again to word the fault. json_string_list_lenient works on a value already parsed and reports
// through the Reader.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  // The lengths are 9 + 36 and 1 + 36 + 1, so only the hyphenated form may stand inside a wrapper.
  // Braces around 32 bare digits fail the length test below.
  if (body.size() == 45 && body.substr(0, 9) == "urn:uuid:") body.remove_prefix(9);
  else if (body.size() == 38 && body.front() == '{' && body.back() == '}') body = body.substr(1, 36);
  bool hyphens = body.size() == 36;
  if (!hyphens && body.size() != 32)
    return std::unexpected(fmt::format(
        "invalid length: expected length 32 for simple format, found {}", text.size()));
  Uuid out;
  std::size_t digit = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-')
        return std::unexpected(fmt::format("invalid group separator: expected `-`, found `{}` at {}", c, i + 1));
      continue;
    }
    int v = hex_digit(c);
    if (v < 0)
      return std::unexpected(fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}",
          c, i + 1));
    // Even digits fill the high half of a byte and odd ones the low half: "3f" gives 0x30, then
    // 0x3f. Both accepted lengths leave 32 digits at most, so the index stays below 16.
    out.bytes[digit / 2] = static_cast<std::uint8_t>(out.bytes[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return out;
}

std::string Uuid::text() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Two digits per byte put these hyphens at text positions 8, 13, 18 and 23, where parse
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

std::expected<Json, std::string> wire_parse(std::string_view text) {
  strict_json::ReadOptions options;
  options.keep_duplicate_keys = true;
  options.depth_refusal = "recursion limit exceeded";
  auto value = strict_json::read_ordered(text, options);
  // The value reader's own words differ from ours: the first syntax fault
  // is found again and said in the records' words and place.
  if (!value) {
    if (auto syntax = json_syntax_error(text))
      return std::unexpected(fmt::format("{} at line {} column {}", syntax->message, syntax->line, syntax->column));
  }
  // When the second scan finds no syntax fault, the value reader's own reason and place are given.
  if (!value)
    return std::unexpected(fmt::format("{} at line {} column {}", value.error().reason, value.error().line,
                                       value.error().column));
  return std::move(*value);
}

Read<std::vector<std::string>> json_string_list_lenient(Reader& r, const Json& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (v.is_string()) {
    std::string_view rest = v.get_ref<const std::string&>();
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view piece = base::trim_white_space(rest.substr(0, comma));
      if (!piece.empty()) out.emplace_back(piece);
      // This must come before the prefix is removed: npos + 1 wraps to 0, nothing would be removed
      // and the loop would not end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return out;
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto item = r.inside(Step::element(i), [&] { return r.text(v[i]); });
      // One refused element fails the whole list; the items already gathered are dropped.
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
  return std::unexpected(r.invalid_type(v, "an array of strings, a comma-separated string, or null"));
}

}  // namespace tolvane::records
