// A recursive reader bounded by the depth cap, so its stack use is bounded
// whatever the document holds.
#include <tazuri_kernel/json.hpp>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include <tazuri_zq/detail/text.hpp>

namespace tazuri_kernel {

namespace {

// The cursor shared by all the parsers. pos never passes in.size(), and peek has no bounds check,
// so a caller must rule out at_end first.
struct Reader {
  std::string_view in;
  std::size_t pos = 0;

  // Reports wherever pos stands at that moment, so moving an advance before or after a check
  // changes the byte named in the error.
  std::unexpected<std::string> fail(std::string_view message) const {
    return std::unexpected(std::string(message) + " at byte " + std::to_string(pos));
  }
  void skip_space() {
    while (pos < in.size() && (in[pos] == ' ' || in[pos] == '\t' || in[pos] == '\n' || in[pos] == '\r')) ++pos;
  }
  bool at_end() const { return pos >= in.size(); }
  char peek() const { return in[pos]; }
};

using Parsed = std::expected<JsonValue, std::string>;

// Declared early because lists and objects call back into it. depth is the number of lists and
// objects already open around the value.
Parsed parse_value(Reader& r, std::size_t depth);

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// After "\u": four hex digits.
std::expected<std::uint16_t, std::string> parse_hex4(Reader& r) {
  // The subtraction can't wrap, because pos is at most the size.
  if (r.in.size() - r.pos < 4) return r.fail("a \\u escape needs four digits");
  std::uint16_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int d = hex_digit(r.in[r.pos + i]);
    if (d < 0) return r.fail("a \\u escape needs four digits");
    // Each digit shifts the value by four bits: 00e9 goes 0, 0, 14, then 14 * 16 + 9 = 233. Four
    // digits fill the 16 bits exactly, so nothing overflows.
    value = static_cast<std::uint16_t>(value * 16 + d);
  }
  r.pos += 4;
  return value;
}

// Expects pos on the opening quote and leaves it just past the closing one. Plain bytes are copied
// in runs between escapes, without a UTF-8 check.
std::expected<std::string, std::string> parse_string(Reader& r) {
  ++r.pos;  // the opening quote
  std::string out;
  while (true) {
    const std::size_t run = r.pos;
    while (r.pos < r.in.size()) {
      // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed, and
      // would be taken for control characters.
      const auto b = static_cast<unsigned char>(r.in[r.pos]);
      if (b < 0x20 || b == '"' || b == '\\') break;
      ++r.pos;
    }
    out.append(r.in.substr(run, r.pos - run));
    if (r.at_end()) return r.fail("a string never ended");
    const char c = r.peek();
    if (static_cast<unsigned char>(c) < 0x20) return r.fail("a raw control character inside a string");
    if (c == '"') {
      ++r.pos;
      return out;
    }
    ++r.pos;  // the backslash
    if (r.at_end()) return r.fail("a string never ended");
    const char e = r.in[r.pos++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto unit = parse_hex4(r);
        if (!unit) return std::unexpected(unit.error());
        // A low surrogate with no high one before it becomes U+FFFD instead of failing the
        // document.
        if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
          ::base::append_utf8(out, 0xFFFD);
        } else if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          // A high surrogate needs a second escape right after it. For d83d then de00 the sum is
          // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, one character from two escapes.
          if (r.in.size() - r.pos >= 2 && r.in[r.pos] == '\\' && r.in[r.pos + 1] == 'u') {
            const std::size_t second = r.pos;
            r.pos += 2;
            auto low = parse_hex4(r);
            if (!low) return std::unexpected(low.error());
            if (*low >= 0xDC00 && *low <= 0xDFFF) {
              ::base::append_utf8(out, 0x10000 + ((static_cast<char32_t>(*unit) - 0xD800) << 10) + (*low - 0xDC00));
            } else {
              ::base::append_utf8(out, 0xFFFD);
              // Goes back to the second escape so the loop reads it on its own: d83d followed by
              // 0041 gives U+FFFD and then A.
              r.pos = second;
            }
          } else {
            ::base::append_utf8(out, 0xFFFD);
          }
        } else {
          ::base::append_utf8(out, *unit);
        }
        break;
      }
      default: return r.fail("an unknown escape");
    }
  }
}

// Expects text that parse_number has already checked. A number too large, such as 1e999, becomes
// infinity and not an error here; the count and time readers refuse it later.
double to_double(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc()) return value;
  // Out of range: strtod gives the infinity or the zero the nearest rule
  // asks for, in the C locale whatever the process's locale is.
  static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod_l needs a terminating zero, which a view into the document doesn't have.
  const std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// Checks the JSON grammar before converting, because the C conversions also accept forms JSON
// doesn't have, such as "inf".
Parsed parse_number(Reader& r) {
  const std::size_t start = r.pos;
  if (r.peek() == '-') ++r.pos;
  const auto digit = [&] { return !r.at_end() && r.peek() >= '0' && r.peek() <= '9'; };
  if (!digit()) return r.fail("a number needs digits");
  // Nothing may follow a leading zero but a fraction or exponent. `012` is read as 0 with pos left
  // on the 1, and the caller then refuses what remains.
  if (r.peek() == '0') {
    ++r.pos;
  } else {
    while (digit()) ++r.pos;
  }
  if (!r.at_end() && r.peek() == '.') {
    ++r.pos;
    if (!digit()) return r.fail("a fraction needs digits");
    while (digit()) ++r.pos;
  }
  if (!r.at_end() && (r.peek() == 'e' || r.peek() == 'E')) {
    ++r.pos;
    if (!r.at_end() && (r.peek() == '+' || r.peek() == '-')) ++r.pos;
    if (!digit()) return r.fail("an exponent needs digits");
    while (digit()) ++r.pos;
  }
  JsonValue v;
  v.kind = JsonValue::Kind::Number;
  v.number = to_double(r.in.substr(start, r.pos - start));
  return v;
}

Parsed parse_list(Reader& r, std::size_t depth) {
  ++r.pos;
  JsonValue v;
  v.kind = JsonValue::Kind::List;
  r.skip_space();
  // The empty list is settled before the loop because the loop demands a value on every turn. That
  // is also what refuses `[1,]`.
  if (!r.at_end() && r.peek() == ']') {
    ++r.pos;
    return v;
  }
  while (true) {
    r.skip_space();
    auto item = parse_value(r, depth + 1);
    if (!item) return item;
    v.list.push_back(std::move(*item));
    r.skip_space();
    if (r.at_end()) return r.fail("expected , or ]");
    if (r.peek() == ',') {
      ++r.pos;
      continue;
    }
    if (r.peek() == ']') {
      ++r.pos;
      return v;
    }
    return r.fail("expected , or ]");
  }
}

// Members are kept in document order and duplicates aren't refused; json_field later returns the
// first of them.
Parsed parse_object(Reader& r, std::size_t depth) {
  ++r.pos;
  JsonValue v;
  v.kind = JsonValue::Kind::Object;
  r.skip_space();
  if (!r.at_end() && r.peek() == '}') {
    ++r.pos;
    return v;
  }
  while (true) {
    r.skip_space();
    // Runs after each comma too, so `{"a":1,}` fails here.
    if (r.at_end() || r.peek() != '"') return r.fail("expected a quoted key");
    auto key = parse_string(r);
    if (!key) return std::unexpected(key.error());
    r.skip_space();
    if (r.at_end() || r.peek() != ':') return r.fail("expected :");
    ++r.pos;
    r.skip_space();
    auto value = parse_value(r, depth + 1);
    if (!value) return value;
    v.object.push_back(JsonMember{std::move(*key), std::move(*value)});
    r.skip_space();
    if (r.at_end()) return r.fail("expected , or }");
    if (r.peek() == ',') {
      ++r.pos;
      continue;
    }
    if (r.peek() == '}') {
      ++r.pos;
      return v;
    }
    return r.fail("expected , or }");
  }
}

// The first byte decides the kind. Callers skip white space beforehand, since a space here is not
// a JSON value.
Parsed parse_value(Reader& r, std::size_t depth) {
  if (r.at_end()) return r.fail("the document ended early");
  const char c = r.peek();
  if (c == '"') {
    auto text = parse_string(r);
    if (!text) return std::unexpected(text.error());
    JsonValue v;
    v.kind = JsonValue::Kind::Text;
    v.text = std::move(*text);
    return v;
  }
  if (c == '[' || c == '{') {
    // The outermost list or object has depth 0, so json_max_depth of them may be nested and one
    // more fails. The test has to come before the recursive call, as it is what bounds the stack.
    if (depth > json_max_depth - 1) return r.fail("nested too deeply");
    return c == '[' ? parse_list(r, depth) : parse_object(r, depth);
  }
  if (c == 't' || c == 'f' || c == 'n') {
    const std::string_view rest = r.in.substr(r.pos);
    JsonValue v;
    // Only the prefix is compared: `truex` passes here with pos on the x, and the caller fails on
    // it. The false and null branches leave boolean and kind unset, relying on the defaults of
    // JsonValue.
    if (rest.starts_with("true")) {
      v.kind = JsonValue::Kind::Bool;
      v.boolean = true;
      r.pos += 4;
    } else if (rest.starts_with("false")) {
      v.kind = JsonValue::Kind::Bool;
      r.pos += 5;
    } else if (rest.starts_with("null")) {
      r.pos += 4;
    } else {
      return r.fail("not a JSON value");
    }
    return v;
  }
  if (c == '-' || (c >= '0' && c <= '9')) return parse_number(r);
  return r.fail("not a JSON value");
}

}  // namespace

std::expected<JsonValue, std::string> json_parse_document(std::string_view text) {
  Reader r{text, 0};
  r.skip_space();
  auto value = parse_value(r, 0);
  if (!value) return value;
  r.skip_space();
  // A document is exactly one value, so `1 2` is refused even though its first value parsed.
  if (!r.at_end()) return r.fail("text after the end of the document");
  return value;
}

// The pointer reaches into object and is good only while object lives unchanged. A missing key and
// a value that isn't an object both give null.
const JsonValue* json_field(const JsonValue& object, std::string_view key) {
  if (object.kind != JsonValue::Kind::Object) return nullptr;
  for (const auto& [k, v] : object.object) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::expected<std::uint64_t, std::string> json_field_count(const JsonValue& object, std::string_view key) {
  const JsonValue* v = json_field(object, key);
  // A missing field counts as 0, but a field that is present and null is an error, unlike in
  // json_field_text.
  if (v == nullptr) return 0;
  const double d = v->number;
  // 9007199254740992 is 2^53, up to which a double holds every whole number exactly. The range
  // must be checked before the cast below, since casting a negative or oversized double to an
  // unsigned integer is undefined.
  if (v->kind != JsonValue::Kind::Number || !std::isfinite(d) || d != std::floor(d) || d < 0 || d > 9007199254740992.0) {
    return std::unexpected("`" + std::string(key) + "` is not a count");
  }
  return static_cast<std::uint64_t>(d);
}

std::expected<std::int64_t, std::string> json_field_time(const JsonValue& object, std::string_view key) {
  const JsonValue* v = json_field(object, key);
  if (v == nullptr) return 0;
  const double d = v->number;
  // As for counts, but fabs lets negative values through, down to -2^53.
  if (v->kind != JsonValue::Kind::Number || !std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9007199254740992.0) {
    return std::unexpected("`" + std::string(key) + "` is not a time");
  }
  return static_cast<std::int64_t>(d);
}

std::expected<std::string, std::string> json_field_text(const JsonValue& object, std::string_view key, std::size_t limit) {
  const JsonValue* v = json_field(object, key);
  if (v == nullptr || v->kind == JsonValue::Kind::Null) return std::string();
  if (v->kind != JsonValue::Kind::Text) return std::unexpected("`" + std::string(key) + "` is not text");
  // The limit is in bytes and inclusive: text of exactly limit bytes passes.
  if (v->text.size() > limit) return std::unexpected("`" + std::string(key) + "` is too long");
  return v->text;
}

}  // namespace tazuri_kernel
