// The reader runs nlohmann's SAX parser (iterative, so deep documents cost
// no native stack) and hands its events on with our own rules applied:
// the byte-order mark and NUL refused before parsing, numbers sorted into
// 64-bit signed integers and the rest, and every refusal placed at the
// line and column of its token.
#include "strict_json/strict_json.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace strict_json {
namespace {

struct Position {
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
  auto separator = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':'; };
  while (i < text.size()) {
    char c = text[i];
    if (separator(c)) {
      ++i;
      continue;
    }
    if (++count == n) return i;
    if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      ++i;
    } else if (c == '{' || c == '}' || c == '[' || c == ']') {
      ++i;
    } else {
      while (i < text.size() && !separator(text[i]) && text[i] != ']' && text[i] != '}') ++i;
    }
  }
  return text.size();
}

JsonError error_at(std::string_view text, std::size_t offset, std::string_view what) {
  Position where = position_of(text, offset);
  std::string message(what);
  message += " at line " + std::to_string(where.line) + ", column " + std::to_string(where.column);
  return JsonError{std::move(message), std::string(what), where.line, where.column};
}

// nlohmann's SAX events, counted and handed on as ours.
class Adapter final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Adapter(std::string_view text, Events& events) : text_(text), events_(events) {}

  bool null() override { return pass(events_.null()); }
  bool boolean(bool value) override { return pass(events_.boolean(value)); }
  bool number_integer(number_integer_t value) override { return pass(events_.integer(value)); }
  bool number_unsigned(number_unsigned_t value) override {
    if (value <= static_cast<uint64_t>(INT64_MAX)) return pass(events_.integer(static_cast<int64_t>(value)));
    std::string digits = std::to_string(value);
    return pass(events_.number(static_cast<double>(value), digits, NumberForm::out_of_range));
  }
  bool number_float(number_float_t value, const string_t& text) override {
    bool fraction = text.find_first_of(".eE") != std::string::npos;
    return pass(events_.number(value, text, fraction ? NumberForm::fraction : NumberForm::out_of_range));
  }
  bool string(string_t& value) override { return pass(events_.string(value)); }
  bool binary(binary_t&) override { return pass(std::string("binary data in JSON text")); }
  bool start_object(std::size_t) override { return pass(events_.start_object()); }
  bool key(string_t& name) override { return pass(events_.key(name)); }
  bool end_object() override { return pass(events_.end_object()); }
  bool start_array(std::size_t) override { return pass(events_.start_array()); }
  bool end_array() override { return pass(events_.end_array()); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& failure) override {
    std::string_view message = failure.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 3: …"
    if (auto end = message.find("] "); message.starts_with("[json.exception.") && end != message.npos)
      message.remove_prefix(end + 2);
    if (message.find(" at line ") != std::string_view::npos) {
      Position where = position_of(text_, position == 0 ? 0 : position - 1);
      error_ = JsonError{std::string(message), std::string(message), where.line, where.column};
    } else {
      error_ = error_at(text_, position == 0 ? 0 : position - 1, message);
    }
    return false;
  }

  const std::optional<JsonError>& error() const { return error_; }

 private:
  bool pass(Events::Verdict verdict) {
    ++tokens_;
    if (!verdict) return true;
    error_ = error_at(text_, offset_of_token(text_, tokens_), *verdict);
    return false;
  }

  std::string_view text_;
  Events& events_;
  std::size_t tokens_ = 0;
  std::optional<JsonError> error_;
};

// Builds a value from the events, with the depth and duplicate rules.
template <typename Json>
class Builder final : public Events {
 public:
  explicit Builder(ReadOptions options) : options_(options) {}

  Verdict null() override { return add(Json(nullptr)); }
  Verdict boolean(bool value) override { return add(Json(value)); }
  // Kinds as nlohmann gives them: a non-negative integer is unsigned.
  Verdict integer(int64_t value) override {
    return value >= 0 ? add(Json(static_cast<uint64_t>(value))) : add(Json(value));
  }
  Verdict number(double value, std::string_view text, NumberForm form) override {
    uint64_t big = 0;
    if (form == NumberForm::out_of_range) {
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), big);
      if (ec == std::errc() && end == text.data() + text.size()) return add(Json(big));
    }
    return add(Json(value));
  }
  Verdict string(std::string& value) override { return add(Json(std::move(value))); }
  Verdict start_object() override { return open(Json::object()); }
  Verdict start_array() override { return open(Json::array()); }
  Verdict end_object() override { return close(); }
  Verdict end_array() override { return close(); }
  Verdict key(std::string& name) override {
    if (options_.refuse_duplicate_keys && stack_.back()->contains(name)) return "duplicate key \"" + name + "\"";
    key_ = std::move(name);
    return std::nullopt;
  }

  Json take() { return std::move(root_); }

 private:
  // Puts a value where the document is now and returns where it landed.
  // Pointers to open containers stay valid: a container gets no new
  // sibling until it is closed.
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
      if (options_.keep_duplicate_keys) {
        // The ordered map is a vector of members underneath; appending to it
        // directly keeps a repeat instead of overwriting the first.
        auto& members = static_cast<typename Json::object_t::Container&>(parent.template get_ref<typename Json::object_t&>());
        members.emplace_back(std::move(key_), std::move(value));
        return &members.back().second;
      }
    }
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  Verdict add(Json value) {
    place(std::move(value));
    return std::nullopt;
  }
  Verdict open(Json container) {
    if (stack_.size() + 1 > max_depth && !options_.depth_refusal.empty()) return std::string(options_.depth_refusal);
    if (stack_.size() + 1 > max_depth)
      return "arrays and objects nested deeper than " + std::to_string(max_depth) + " levels";
    stack_.push_back(place(std::move(container)));
    return std::nullopt;
  }
  Verdict close() {
    stack_.pop_back();
    return std::nullopt;
  }

  ReadOptions options_;
  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
};

template <typename Json>
std::expected<Json, JsonError> read_as(std::string_view text, ReadOptions options) {
  Builder<Json> builder(options);
  if (auto done = parse(text, builder); !done) return std::unexpected(std::move(done.error()));
  return builder.take();
}

}  // namespace

std::expected<void, JsonError> parse(std::string_view text, Events& events) {
  // nlohmann skips a byte-order mark silently; RFC 8259 forbids sending one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(error_at(text, 0, "byte-order mark before the document"));
  // nlohmann takes a NUL byte for the end of the input and would accept
  // whatever follows it; JSON text never holds one.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected(error_at(text, nul, "NUL byte in the text"));
  try {
    Adapter adapter(text, events);
    bool ok = nlohmann::json::sax_parse(text, &adapter, nlohmann::json::input_format_t::json, true);
    if (!ok || adapter.error()) return std::unexpected(adapter.error().value_or(error_at(text, 0, "invalid JSON")));
    return {};
  } catch (const std::exception& failure) {
    return std::unexpected(JsonError{failure.what(), failure.what(), 0, 0});
  }
}

std::expected<nlohmann::json, JsonError> read(std::string_view text, ReadOptions options) {
  return read_as<nlohmann::json>(text, options);
}

std::expected<nlohmann::ordered_json, JsonError> read_ordered(std::string_view text, ReadOptions options) {
  return read_as<nlohmann::ordered_json>(text, options);
}

}  // namespace strict_json
