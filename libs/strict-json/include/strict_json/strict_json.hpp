// JSON as tolvane reads it: RFC 8259 with no byte-order mark, no NUL byte,
// nothing but white space after the document, arrays and objects nested at
// most 127 deep when a value is built, and duplicate keys refused where a
// record asks for it. Two ways in: a whole value (`read`), or a stream of
// events for records that are read straight into their fields (`parse`).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace strict_json {

// Arrays and objects may nest this deep in a built value; one level more is
// refused, so a hostile document cannot exhaust the stack of whoever walks
// the value.
inline constexpr std::size_t max_depth = 127;

struct JsonError {
  std::string message;  // names the line and column, both counted from 1
  std::string reason;   // the same without the place
  std::size_t line = 0;
  std::size_t column = 0;  // in bytes
};

struct ReadOptions {
  // Records whose meaning would change with a silently dropped duplicate
  // (the last one would win) ask for a refusal instead.
  bool refuse_duplicate_keys = false;
  // Readers that judge repeated keys themselves (by what the key means to
  // their record) ask for every repeat to be kept as its own member, in
  // order. Only an ordered value can hold them.
  bool keep_duplicate_keys = false;
  // The refusal of one level too deep, when a reader has its own words.
  std::string_view depth_refusal = {};
};

// Reads one JSON document into a value. Number kinds are as nlohmann gives
// them: a non-negative integer is unsigned (2^63 and up included), a
// negative one signed, anything with a fraction or exponent (or beyond 64
// bits) a float. A caller that needs a signed value must check
// `is_number_unsigned()` and the range before `get<std::int64_t>()`, which
// would wrap silently.
[[nodiscard]] std::expected<nlohmann::json, JsonError> read(std::string_view text, ReadOptions options = {});
// The same for records whose key order matters.
[[nodiscard]] std::expected<nlohmann::ordered_json, JsonError> read_ordered(std::string_view text,
                                                                          ReadOptions options = {});

// A number that is not a 64-bit signed integer, as it stands in the text.
enum class NumberForm : uint8_t {
  fraction,      // has a fraction or an exponent (720.0, 7.2e2)
  out_of_range,  // an integer outside -2^63 .. 2^63-1
};

// What a streaming reader is told, token by token, in document order. Each
// event answers nothing to go on, or the text of a refusal, which ends the
// reading with an error placed at that token.
class Events {
 public:
  using Verdict = std::optional<std::string>;
  virtual ~Events() = default;
  virtual Verdict null() = 0;
  virtual Verdict boolean(bool value) = 0;
  virtual Verdict integer(int64_t value) = 0;
  virtual Verdict number(double value, std::string_view text, NumberForm form) = 0;
  virtual Verdict string(std::string& value) = 0;  // may be moved from
  virtual Verdict start_object() = 0;
  virtual Verdict key(std::string& name) = 0;  // may be moved from
  virtual Verdict end_object() = 0;
  virtual Verdict start_array() = 0;
  virtual Verdict end_array() = 0;
};

// Reads one JSON document as events, under the same syntax rules as `read`
// (nesting is not limited here: the handler decides what it counts). The
// parser itself keeps its nesting on the heap, so a deep document costs no
// native stack.
[[nodiscard]] std::expected<void, JsonError> parse(std::string_view text, Events& events);

}  // namespace strict_json
