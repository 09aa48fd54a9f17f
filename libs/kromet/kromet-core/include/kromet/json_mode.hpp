// The forge's JSON mode: the reply records (`JsonDoc`), their strict reader,
// the conversion into a document, and the JSON Schema that shapes a reply.
#pragma once

#include "kromet/issues.hpp"
#include "kromet/model.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kromet {

struct JsonSprite {
  std::string name;
  std::vector<std::string> rows;
  bool operator==(const JsonSprite&) const = default;
};
struct JsonStep {
  std::string sprite;
  std::optional<std::uint32_t> ms;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::vector<std::string> ops;
  bool operator==(const JsonStep&) const = default;
};
struct JsonTween {
  std::string sprite;
  std::string effect;
  std::optional<std::uint32_t> frames;
  std::optional<std::int32_t> amount;
  bool operator==(const JsonTween&) const = default;
};
struct JsonAnim {
  std::string name;
  std::string mode;
  std::optional<std::uint32_t> each_ms;
  std::vector<JsonStep> steps;
  std::vector<JsonTween> tweens;
  bool operator==(const JsonAnim&) const = default;
};
struct JsonDoc {
  std::vector<JsonSprite> sprites;
  std::vector<JsonAnim> anims;
  bool operator==(const JsonDoc&) const = default;
};

// Exactly one JSON value, object or array form for every record; duplicate
// keys, `-0`, fractions or exponents in integers, and trailing text fail.
std::variant<JsonDoc, Error> parse_json_doc(std::string_view text);

struct ConvertResult {
  PixelDocument document;
  std::vector<DocIssue> issues;  // conversion issues, then the critique's
};

// Never fails. Names and values that the text format could not carry back
// are refused with an issue and left out, so a converted document survives
// writing and reading unchanged.
ConvertResult json_doc_convert(const JsonDoc& reply, const Palette& palette, std::uint16_t width,
                               std::uint16_t height);

// The JSON Schema of a reply for one palette and canvas.
nlohmann::json json_mode_schema(const Palette& palette, std::uint16_t width, std::uint16_t height,
                                std::uint64_t max_sprites);

}  // namespace kromet
