// The kernel's own strict JSON reader: values with objects kept as ordered
// pairs (duplicate keys too, the first one wins on lookup), nesting capped
// at 64 containers, every error a sentence with the byte it was met at.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tazuri_kernel {

inline constexpr std::size_t json_max_depth = 64;

struct JsonMember;

struct JsonValue {
  enum class Kind : std::uint8_t { Null, Bool, Number, Text, List, Object } kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> list;
  std::vector<JsonMember> object;  // in document order, duplicates kept
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// The document, or "{message} at byte {position}".
[[nodiscard]] std::expected<JsonValue, std::string> json_parse_document(std::string_view text);

// The first pair with this key; none for an absent key or a value that is
// not an object.
const JsonValue* json_field(const JsonValue& object, std::string_view key);
[[nodiscard]] std::expected<std::uint64_t, std::string> json_field_count(const JsonValue& object, std::string_view key);
[[nodiscard]] std::expected<std::int64_t, std::string> json_field_time(const JsonValue& object, std::string_view key);
[[nodiscard]] std::expected<std::string, std::string> json_field_text(const JsonValue& object, std::string_view key, std::size_t limit);

}  // namespace tazuri_kernel
