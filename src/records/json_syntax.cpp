// A single pass over the bytes with an explicit stack of open containers,
// so a deep document costs no native stack. Each fault is placed at the
// byte that showed it (counted in), or at the end of the text.
#include "records/json_syntax.hpp"

#include <base/utf8.hpp>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace tolvane::records {
namespace {

// Checks a text against the JSON grammar without building a value, and keeps the first fault it
// meets. run() reads one value, then calls after_member() until no container is open; value()
// pushes each non-empty container and goes straight on to its first item. For `[1,{}]` the list is
// pushed and 1 read, after_member() takes the comma and the empty object, and its second call
// takes `]` and pops the list. The methods share the cursor at_, which only moves forward, and a
// false result means error_ is set. A Scanner serves one run, since nothing resets that state.
class Scanner {
public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::optional<JsonSyntaxError> run() {
    if (!value()) return error_;
    while (!stack_.empty()) {
      if (!after_member()) return error_;
    }
    skip_space();
    // Reached only with every container closed, so in `1 2` the second number is reported here, at
    // column 3.
    if (at_ < text_.size()) return fail_at("trailing characters", at_);
    return std::nullopt;
  }

private:
  enum class Open { List, Object };

  bool fail(std::string message, std::size_t consumed) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < consumed && i < text_.size(); ++i)
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    error_ = JsonSyntaxError{std::move(message), line, consumed - line_start};
    return false;
  }
  // A fault shown by the byte at `offset`.
  std::optional<JsonSyntaxError> fail_at(std::string message, std::size_t offset) {
    fail(std::move(message), offset + 1);
    return error_;
  }
  bool fail_byte(std::string message, std::size_t offset) { return fail(std::move(message), offset + 1); }
  bool fail_end(std::string message) { return fail(std::move(message), text_.size()); }

  void skip_space() {
    // Only these four bytes are JSON white space; a form feed or a byte order mark ends the skip
    // and is refused by the next check.
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  bool at_end() const { return at_ >= text_.size(); }

  // One value; a container is opened and left for after_member to finish.
  bool value() {
    skip_space();
    if (at_end()) return fail_end("EOF while parsing a value");
    char c = text_[at_];
    switch (c) {
      case '{':
      case '[': {
        // Tested before looking inside, so with 127 containers open even an empty `[]` is refused.
        // The limit also bounds how deep value() and member() call each other for first items.
        if (stack_.size() + 1 > json_nesting_limit) return fail_byte("recursion limit exceeded", at_);
        ++at_;
        skip_space();
        if (c == '[') {
          if (at_end()) return fail_end("EOF while parsing a list");
          // An empty container is complete here and never pushed, so after_member() next deals
          // with the container around it.
          if (text_[at_] == ']') {
            ++at_;
            return true;
          }
          stack_.push_back(Open::List);
          return value();
        }
        if (at_end()) return fail_end("EOF while parsing an object");
        if (text_[at_] == '}') {
          ++at_;
          return true;
        }
        stack_.push_back(Open::Object);
        return member();
      }
      case '"': return string();
      case 't': return ident("true");
      case 'f': return ident("false");
      case 'n': return ident("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return fail_byte("expected value", at_);
    }
  }

  // A key, its colon and the start of its value; `at_` is on the key.
  bool member() {
    if (at_end()) return fail_end("EOF while parsing an object");
    if (text_[at_] != '"') return fail_byte("key must be a string", at_);
    // Keys are scanned but not kept, so a key given twice passes.
    if (!string()) return false;
    skip_space();
    if (at_end()) return fail_end("EOF while parsing an object");
    if (text_[at_] != ':') return fail_byte("expected `:`", at_);
    ++at_;
    return value();
  }

  // What follows a finished value inside the innermost open container.
  bool after_member() {
    skip_space();
    // back() needs an open container, which the loop condition in run() guarantees.
    bool list = stack_.back() == Open::List;
    if (at_end()) return fail_end(list ? "EOF while parsing a list" : "EOF while parsing an object");
    char c = text_[at_];
    if (c == (list ? ']' : '}')) {
      ++at_;
      stack_.pop_back();
      return true;
    }
    if (c != ',') return fail_byte(list ? "expected `,` or `]`" : "expected `,` or `}`", at_);
    ++at_;
    skip_space();
    if (at_end()) return fail_end("EOF while parsing a value");
    // Only the matching closer gets the trailing comma text: `[1,}` goes on to value() and is
    // reported as "expected value", `{"a":1,]` goes on to member() as "key must be a string".
    if (text_[at_] == ']' || text_[at_] == '}') {
      if (list && text_[at_] == ']') return fail_byte("trailing comma", at_);
      if (!list && text_[at_] == '}') return fail_byte("trailing comma", at_);
    }
    return list ? value() : member();
  }

  bool ident(std::string_view word) {
    // `nulx` faults at column 4, while `nullx` passes here and its `x` is left for the caller to
    // refuse.
    for (char want : word) {
      if (at_end()) return fail_end("EOF while parsing a value");
      if (text_[at_] != want) return fail_byte("expected ident", at_);
      ++at_;
    }
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number() {
    std::size_t start = at_;
    if (text_[at_] == '-') ++at_;
    if (at_end()) return fail_end("EOF while parsing a value");
    // A leading zero takes no further digit before a fraction or exponent: `0.5` passes, `01`
    // faults at its second byte.
    if (text_[at_] == '0') {
      ++at_;
      if (!at_end() && digit(text_[at_])) return fail_byte("invalid number", at_);
    } else if (digit(text_[at_])) {
      while (!at_end() && digit(text_[at_])) ++at_;
    } else {
      return fail_byte("invalid number", at_);
    }
    bool fraction = false;
    if (!at_end() && text_[at_] == '.') {
      fraction = true;
      ++at_;
      if (at_end()) return fail_end("EOF while parsing a value");
      if (!digit(text_[at_])) return fail_byte("invalid number", at_);
      while (!at_end() && digit(text_[at_])) ++at_;
    }
    if (!at_end() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      fraction = true;
      ++at_;
      if (!at_end() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (at_end()) return fail_end("invalid number");
      if (!digit(text_[at_])) return fail_byte("invalid number", at_);
      while (!at_end() && digit(text_[at_])) ++at_;
    }
    // Whole numbers past 64 bits are read as floating point: only a value
    // beyond the double range is out of range.
    if (fraction || at_ - start > 18) {
      // A whole number of at most 18 characters cannot overflow a double, so it skips the
      // conversion. strtod needs a terminated string, hence the copy. `1e999` becomes infinite and
      // is refused at its last byte; `1e-999` does not and passes.
      std::string digits(text_.substr(start, at_ - start));
      double v = std::strtod(digits.c_str(), nullptr);
      if (std::isinf(v)) return fail(std::string("number out of range"), at_);
    }
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; none when a fault was recorded.
  std::optional<unsigned> hex_escape() {
    // at_ never passes the end, so the subtraction cannot wrap. Fewer than four bytes left count
    // as an unfinished string, even when a closing quote is among them.
    if (text_.size() - at_ < 4) {
      fail_end("EOF while parsing a string");
      return std::nullopt;
    }
    unsigned n = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex(text_[at_ + i]);
      if (d < 0) {
        // Placed after all four bytes, whichever of them is not a hex digit.
        fail(std::string("invalid escape"), at_ + 4);
        return std::nullopt;
      }
      n = n * 16 + static_cast<unsigned>(d);
    }
    at_ += 4;
    return n;
  }

  bool string() {
    ++at_;  // the opening quote
    std::size_t start = at_;
    while (true) {
      if (at_end()) return fail_end("EOF while parsing a string");
      // Unsigned, because bytes from 0x80 up can be negative as plain char and would then pass for
      // control characters below.
      auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        // The content is checked as a whole at the closing quote, so a bad byte is placed there
        // and any other fault in the string is reported first. at_ is already past the quote: for
        // `"ab"` start is 1 and at_ is 4, which gives length 2.
        if (!::base::is_valid_utf8(text_.substr(start, at_ - 1 - start)))
          return fail(std::string("invalid unicode code point"), at_);
        return true;
      }
      if (c < 0x20) return fail_byte("control character (\\u0000-\\u001F) found while parsing a string", at_);
      if (c != '\\') {
        ++at_;
        continue;
      }
      ++at_;
      if (at_end()) return fail_end("EOF while parsing a string");
      // The escape letter is consumed here, so the faults that follow it pass at_ itself as the
      // count.
      char e = text_[at_++];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          auto n = hex_escape();
          if (!n) return false;
          if (*n >= 0xDC00 && *n <= 0xDFFF) return fail(std::string("lone leading surrogate in hex escape"), at_);
          if (*n >= 0xD800 && *n <= 0xDBFF) {
            if (at_end()) return fail_end("EOF while parsing a string");
            if (text_[at_] != '\\') return fail_byte("unexpected end of hex escape", at_);
            ++at_;
            if (at_end()) return fail_end("EOF while parsing a string");
            if (text_[at_] != 'u') return fail_byte("unexpected end of hex escape", at_);
            ++at_;
            auto low = hex_escape();
            if (!low) return false;
            if (*low < 0xDC00 || *low > 0xDFFF) return fail(std::string("lone leading surrogate in hex escape"), at_);
          }
          break;
        }
        default: return fail(std::string("invalid escape"), at_);
      }
    }
  }

  // A view, so the text must outlive the scanner.
  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<Open> stack_;
  std::optional<JsonSyntaxError> error_;
};

}  // namespace

std::optional<JsonSyntaxError> json_syntax_error(std::string_view text) { return Scanner(text).run(); }

}  // namespace tolvane::records
