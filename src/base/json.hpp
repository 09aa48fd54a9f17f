// JSON as tolvane reads and writes it: RFC 8259 with a nesting limit, no
// byte-order mark, nothing but white space after the document, duplicate
// keys refused where a record asks for it; written with the shortest float
// that reads back the same and text that is always valid UTF-8.
#pragma once

#include <strict_json/strict_json.hpp>

#include <string>
#include <string_view>

namespace tolvane::json {

// Reading is the strict reader's: nesting limit, duplicate keys refused on
// request, no byte-order mark, nothing after the document, errors naming
// line and column. Number kinds are as nlohmann gives them: a caller that
// needs a signed value must check `is_number_unsigned()` and the range
// before `get<std::int64_t>()`, which would wrap silently.
using strict_json::JsonError;
using strict_json::max_depth;
using strict_json::read;
using strict_json::read_ordered;
using strict_json::ReadOptions;

enum class Layout {
  Compact,   // request bodies
  Indented,  // files a person may open: two spaces a level
};

// Writes a value. Control characters are escaped (\b \t \n \f \r, else
// \u00xx), other characters are written as they are; bytes that are not
// UTF-8 become U+FFFD; a float that is not finite is written as null.
std::string write(const nlohmann::json& value, Layout layout);
std::string write(const nlohmann::ordered_json& value, Layout layout);

// Appends `text` as one JSON string, quotes included, by the same rules:
// for a writer that lays out its own document around plain texts.
void append_string(std::string& out, std::string_view text);

}  // namespace tolvane::json
