// The JSON writer is our own because nlohmann's float printing is not
// always the shortest form and its string dump throws on bad UTF-8. The
// reader is the strict one every library shares.
#include "base/json.hpp"

#include <base/utf8.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

namespace tolvane::json {

// ---------------------------------------------------------------- writer

void append_string(std::string& out, std::string_view value) {
  out += '"';
  std::size_t i = 0;
  while (i < value.size()) {
    auto byte = static_cast<unsigned char>(value[i]);
    if (byte >= 0x80) {
      // A valid multi-byte character is copied whole, so its later bytes are never judged on their
      // own.
      if (std::size_t length = ::base::utf8_sequence_length(value, i); length > 1) {
        out += value.substr(i, length);
        i += length;
      } else {
        out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
        // Steps over one byte only, so a good character right behind a bad byte survives: C3 28
        // becomes U+FFFD followed by "(".
        ++i;
      }
      continue;
    }
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20)
          out += fmt::format("\\u{:04x}", byte);
        else
          out += static_cast<char>(byte);
    }
    ++i;
  }
  out += '"';
}

namespace {

void write_float(std::string& out, double value) {
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[32];
  // Without a precision, to_chars gives the shortest digits that read back as the same double, at
  // most 24 characters, so the buffer cannot run out.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view digits(buffer, static_cast<std::size_t>(end - buffer));
  out += digits;
  // Keep it a float for the next reader: "100" would come back an integer.
  if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Serves both the key-sorted and the insertion-ordered JSON type. `depth` is the level of the line
// the value starts on; the caller has already written that line's indent, so a value indents only
// its items and its closing bracket.
template <typename Json>
void write_value(std::string& out, const Json& value, Layout layout, std::size_t depth) {
  const bool indented = layout == Layout::Indented;
  auto newline = [&](std::size_t level) {
    if (!indented) return;
    out += '\n';
    out.append(level * 2, ' ');
  };
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer:
      // Signed and unsigned integers are fetched as their own types, so an unsigned value above
      // the signed maximum does not wrap.
      out += fmt::format("{}", value.template get<typename Json::number_integer_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += fmt::format("{}", value.template get<typename Json::number_unsigned_t>());
      break;
    case nlohmann::json::value_t::number_float:
      write_float(out, value.template get<typename Json::number_float_t>());
      break;
    case nlohmann::json::value_t::string:
      append_string(out, value.template get_ref<const typename Json::string_t&>());
      break;
    case nlohmann::json::value_t::binary: {
      // Never produced by the reader; written as the byte values.
      Json bytes = Json::array();
      for (auto byte : value.get_binary()) bytes.push_back(byte);
      // Same depth, because the array takes the place of the binary value itself.
      write_value(out, bytes, layout, depth);
      break;
    }
    case nlohmann::json::value_t::array: {
      // An empty container stays on one line, even in the indented layout.
      if (value.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_value(out, item, layout, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      // Indented, {"a":[1]} puts "a" at two spaces, 1 at four, the "]" at two and the last "}" at
      // none.
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        // Keys pass through the same escaping as string values, so a quote or a bad byte in a key
        // cannot break the document.
        append_string(out, key);
        out += indented ? ": " : ":";
        write_value(out, item, layout, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string write(const nlohmann::json& value, Layout layout) {
  std::string out;
  write_value(out, value, layout, 0);
  return out;
}

std::string write(const nlohmann::ordered_json& value, Layout layout) {
  std::string out;
  write_value(out, value, layout, 0);
  return out;
}

}  // namespace tolvane::json
