// The JSON reader builds values through nlohmann's SAX interface so that
// our own rules (depth, duplicates, byte-order mark) apply before a value
// exists; the writer is our own because nlohmann's float printing is not
// always the shortest form and its string dump throws on bad UTF-8.
#include "json.hpp"

#include "utf8_lossy.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

namespace tolvane::json {
namespace {

// ------------------------------------------------------------- positions

struct Position {
  // Both fields start at 1, so an untouched position means the first byte of the text.
  std::size_t line = 1;
  std::size_t column = 1;
};

Position position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  Position position;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++position.line;
      line_start = i + 1;
    }
  position.column = offset - line_start + 1;
  return position;
}

// Where the n-th token (counted from 1) starts. Every SAX event stands for
// one token, and the text up to a refused event has been read as valid
// JSON, so a plain scan finds the token the refusal is about.
std::size_t offset_of_token(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  // Commas and colons raise no SAX event, so they are skipped like white space. Counting them
  // would put this scan out of step with the builder's tokens_.
  auto separator = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':';
  };
  while (i < text.size()) {
    char c = text[i];
    if (separator(c)) {
      ++i;
      continue;
    }
    // Counted before the token is skipped, so the offset returned is that of its first byte. In
    // {"a":1,"a":2} the tokens are {, "a", 1, "a"; the fourth starts at offset 7, which is column
    // 8.
    if (++count == n) return i;
    if (c == '"') {
      // A backslash takes the next byte with it, so an escaped quote does not end the string. The
      // step of two may run past the end of the text; the loop conditions then stop the scan.
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      ++i;
    } else if (c == '{' || c == '}' || c == '[' || c == ']') {
      // Closing brackets are tokens too, because end_object and end_array each raise an event. For
      // the same reason a number or literal below stops in front of one.
      ++i;
    } else {
      while (i < text.size() && !separator(text[i]) && text[i] != ']' && text[i] != '}') ++i;
    }
  }
  // With fewer than n tokens the answer is the end of the text, which position_of accepts.
  return text.size();
}

// Puts the position both into the message and into the fields, so callers can print the text or
// use the numbers without parsing it.
JsonError error_at(std::string_view text, std::size_t offset, std::string_view what) {
  Position where = position_of(text, offset);
  return JsonError{fmt::format("{} at line {}, column {}", what, where.line, where.column),
                   where.line, where.column};
}

// ---------------------------------------------------------------- reader

template <typename Json>
class Builder final : public nlohmann::json_sax<Json> {
public:
  using Integer = typename Json::number_integer_t;
  using Unsigned = typename Json::number_unsigned_t;
  using Float = typename Json::number_float_t;
  using String = typename Json::string_t;
  using Binary = typename Json::binary_t;

  // Keeps a view of the text, which must outlive the builder: refuse and parse_error go back to it
  // to work out positions.
  Builder(std::string_view text, ReadOptions options) : text_(text), options_(options) {}

  // Each value handler makes one complete value and passes it to add, which counts the token and
  // places it. Returning true tells the parser to go on.
  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool value) override { return add(Json(value)); }
  bool number_integer(Integer value) override { return add(Json(value)); }
  bool number_unsigned(Unsigned value) override { return add(Json(value)); }
  bool number_float(Float value, const String&) override { return add(Json(value)); }
  // The parser hands its string over by mutable reference, so the content can be moved into the
  // document instead of copied.
  bool string(String& value) override { return add(Json(std::move(value))); }
  bool binary(Binary& value) override { return add(Json::binary(std::move(value))); }

  // The size argument is ignored: for JSON text the parser does not know the number of elements in
  // advance.
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(String& name) override {
    // Counted before the duplicate check, so a refusal points at the repeated key and not at the
    // token before it.
    ++tokens_;
    if (options_.refuse_duplicate_keys && stack_.back()->contains(name))
      return refuse(fmt::format("duplicate key \"{}\"", name));
    // Held until the value arrives. A nested object may overwrite it freely, since place has
    // already used it for that object's own slot.
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& failure) override {
    // The view points into the exception's own text, so it is copied into error_ before this
    // handler returns.
    std::string_view message = failure.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 3: …"
    if (auto end = message.find("] "); message.starts_with("[json.exception.") && end != message.npos)
      message.remove_prefix(end + 2);
    if (message.find(" at line ") != std::string_view::npos) {
      // The parser's position counts the bytes read so far, so the last byte read sits at position
      // - 1. Zero is kept at zero, because the unsigned subtraction would wrap.
      Position where = position_of(text_, position == 0 ? 0 : position - 1);
      error_ = JsonError{std::string(message), where.line, where.column};
    } else {
      // Some failures, such as the number overflow for 1e999, carry no line in their text.
      // error_at adds it, so both branches give a message with a position.
      error_ = error_at(text_, position == 0 ? 0 : position - 1, message);
    }
    return false;
  }

  // Moves the document out and so may be called once, after a successful parse.
  Json take() { return std::move(root_); }
  const std::optional<JsonError>& error() const { return error_; }

private:
  // Puts a value where the document is now and returns where it landed.
  // Pointers to open containers stay valid: a container gets no new
  // sibling until it is closed.
  Json* place(Json value) {
    // An empty stack means the value is the document itself, be it a scalar or the outermost
    // container.
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // Creates the member, or finds the existing one if the key came before. The assignment below
    // then replaces it, so with duplicates allowed {"a":1,"a":2} reads as 2.
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  bool add(Json value) {
    ++tokens_;
    place(std::move(value));
    return true;
  }

  bool open(Json container) {
    ++tokens_;
    // Checked before the container is placed. With 127 containers open the next one would make
    // 128, so it is refused at its opening bracket; 127 themselves pass.
    if (stack_.size() + 1 > max_depth)
      return refuse(fmt::format("arrays and objects nested deeper than {} levels", max_depth));
    // The stack must hold the address inside the document that place returns. The parameter here
    // is moved from and gone after the return.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    ++tokens_;
    // The container already sits in its parent, so closing it just makes that parent the target
    // for the next value.
    stack_.pop_back();
    return true;
  }

  bool refuse(std::string_view what) {
    // tokens_ already includes the refused token, which makes it the n that offset_of_token
    // expects. The text is scanned again only on a refusal, so accepted documents pay nothing but
    // the counter.
    error_ = error_at(text_, offset_of_token(text_, tokens_), what);
    return false;
  }

  std::string_view text_;
  ReadOptions options_;
  Json root_;
  // Open containers from the outermost to the innermost, pointing into root_ and owning nothing.
  // Its size is the current nesting depth.
  std::vector<Json*> stack_;
  String key_;
  std::size_t tokens_ = 0;
  // Set by parse_error and refuse, the two handlers that return false and so stop the parser.
  std::optional<JsonError> error_;
};

// Refuses what the library would let through, then lets it drive a Builder over the text. The two
// checks come first because the parser reports neither case itself.
template <typename Json>
std::expected<Json, JsonError> read_as(std::string_view text, ReadOptions options) {
  // nlohmann skips a byte-order mark silently; RFC 8259 forbids sending one.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(error_at(text, 0, "byte-order mark before the document"));
  // nlohmann takes a NUL byte for the end of the input and would accept
  // whatever follows it; JSON text never holds one.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected(error_at(text, nul, "NUL byte in the text"));
  try {
    Builder<Json> builder(text, options);
    // The final true asks for strict parsing: anything but white space after the document is an
    // error.
    bool ok = Json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
    if (!ok || builder.error())
      return std::unexpected(builder.error().value_or(error_at(text, 0, "invalid JSON")));
    return builder.take();
  } catch (const std::exception& failure) {
    // For what is thrown rather than reported through the handlers, such as a failed allocation.
    // Line and column 0 mean that no position is known.
    return std::unexpected(JsonError{failure.what(), 0, 0});
  }
}

// ---------------------------------------------------------------- writer

void write_string(std::string& out, std::string_view value) {
  out += '"';
  std::size_t i = 0;
  while (i < value.size()) {
    auto byte = static_cast<unsigned char>(value[i]);
    if (byte >= 0x80) {
      // Valid sequences are copied whole and i jumps past them, so their later bytes are never
      // judged on their own. Anything else advances by one byte, which lets the text recover at
      // the next valid character.
      if (std::size_t length = utf8_sequence_length(value, i); length > 1) {
        out += value.substr(i, length);
        i += length;
      } else {
        out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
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

void write_float(std::string& out, double value) {
  // JSON has no notation for infinity or NaN, while to_chars would write "inf" or "nan".
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest form of a double needs at most 24 characters, as in -2.2250738585072014e-308, so
  // the conversion cannot run out of room and its error is not consulted.
  char buffer[32];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view digits(buffer, static_cast<std::size_t>(end - buffer));
  out += digits;
  // Keep it a float for the next reader: "100" would come back an integer.
  if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Recurses through the value and appends to one shared string. The depth sets only the
// indentation: {"a":[1]} puts "a" two spaces in and the 1 four spaces in, and each closing bracket
// returns to its container's own level.
template <typename Json>
void write_value(std::string& out, const Json& value, Layout layout, std::size_t depth) {
  const bool indented = layout == Layout::Indented;
  // Does nothing in the compact layout, so the array and object branches need no layout test
  // around their line breaks.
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
      out += fmt::format("{}", value.template get<typename Json::number_integer_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += fmt::format("{}", value.template get<typename Json::number_unsigned_t>());
      break;
    case nlohmann::json::value_t::number_float:
      write_float(out, value.template get<typename Json::number_float_t>());
      break;
    case nlohmann::json::value_t::string:
      write_string(out, value.template get_ref<const typename Json::string_t&>());
      break;
    case nlohmann::json::value_t::binary: {
      // Never produced by the reader; written as the byte values.
      Json bytes = Json::array();
      for (auto byte : value.get_binary()) bytes.push_back(byte);
      // The depth is passed on unchanged because the array stands in the binary value's own place.
      write_value(out, bytes, layout, depth);
      break;
    }
    case nlohmann::json::value_t::array: {
      // Empty containers are written at once; the path below would put a line break between the
      // brackets in the indented layout.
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
      // Members come in the container's own order: sorted by key for json, as inserted for
      // ordered_json.
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_string(out, key);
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

std::expected<nlohmann::json, JsonError> read(std::string_view text, ReadOptions options) {
  return read_as<nlohmann::json>(text, options);
}

std::expected<nlohmann::ordered_json, JsonError> read_ordered(std::string_view text,
                                                              ReadOptions options) {
  return read_as<nlohmann::ordered_json>(text, options);
}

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
