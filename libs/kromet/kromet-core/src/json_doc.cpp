// The strict reader of JSON-mode replies, on nlohmann's SAX interface: the
// DOM would keep the last of two equal keys and turn `-0` and `1e2` into
// numbers an integer field accepts.
#include "kromet/json_mode.hpp"

#include <set>
#include <type_traits>

namespace kromet {

namespace {

// No field of a reply sits deeper than seven levels; deeper values are only
// ever skipped or refused, so they are counted, not stored.
constexpr std::size_t kMaxStoredDepth = 16;

// `type` tells which member counts: `u` for Unsigned, `i` for Integer, `s` for String, `items` for
// Array and Object. In an Object `keys[k]` names `items[k]`. Bool, Float and TooDeep carry no
// value, because no field of a reply accepts them and only their type is needed for an error
// message.
struct Node {
  enum class Type : std::uint8_t { Null, Bool, Unsigned, Integer, Float, String, Array, Object, TooDeep };
  Type type = Type::Null;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  std::string s;
  std::vector<Node> items;
  std::vector<std::string> keys;
};

// Turns parser events into a Node tree. `depth_` counts every open container, `seen_` has a key
// set for each of them, and `stack_` points only at those that are stored. A handler that returns
// false stops the parse, with the reason in `error_`.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The text is viewed, not copied, so it must outlive the builder; `where` reads it again to
  // place an error.
  explicit Builder(std::string_view text) : text_(text) {}

  bool null() override { return scalar(Node{}); }
  bool boolean(bool) override { return scalar(Node{Node::Type::Bool}); }
  bool number_integer(number_integer_t v) override {
    Node n;
    // The lexer hands "-0" over as a signed zero: a fractional number to us.
    n.type = v == 0 ? Node::Type::Float : Node::Type::Integer;
    n.i = v;
    return scalar(std::move(n));
  }
  // The parser sends plain non-negative integers here and those with a minus sign to
  // number_integer, so 5 becomes Unsigned and -5 becomes Integer.
  bool number_unsigned(number_unsigned_t v) override {
    Node n{Node::Type::Unsigned};
    n.u = v;
    return scalar(std::move(n));
  }
  // `1.0`, `1e2` and integers too large for 64 bits all arrive here. The value is dropped, since
  // the type alone is enough to refuse it.
  bool number_float(number_float_t, const string_t&) override { return scalar(Node{Node::Type::Float}); }
  bool string(string_t& v) override {
    Node n{Node::Type::String};
    n.s = std::move(v);
    return scalar(std::move(n));
  }
  bool binary(binary_t&) override { return scalar(Node{}); }
  bool start_object(std::size_t) override { return open(Node::Type::Object); }
  bool key(string_t& k) override {
    if (!seen_.back().insert(k).second) return fail("duplicate field `" + k + "`");
    // The key is stored before its value arrives, and the value is then appended to `items`, which
    // keeps the two lists aligned.
    if (Node* n = stored_top()) n->keys.push_back(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Type::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    const std::string what = ex.what();
    // Leftover text after a complete value is recognised by the wording of the library's
    // exception, so a change of that wording would turn this case into a plain syntax error
    // message.
    const bool trailing = what.find("expected end of input") != std::string::npos;
    // The position counts the characters read so far, so one less is the offset of the last one.
    // The test for 0 keeps the subtraction from wrapping.
    error_ = (trailing ? std::string("trailing characters") : "syntax error near `" + last_token + "`") +
             where(position == 0 ? 0 : position - 1);
    return false;
  }

  std::optional<Node> root;
  std::string error_;

 private:
  std::string where(std::size_t byte) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < byte && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  // Null inside a container that is not stored, so its keys are checked for duplicates but not
  // kept.
  Node* stored_top() { return depth_ <= kMaxStoredDepth && !stack_.empty() ? stack_.back() : nullptr; }
  Node* attach(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &*root;
    }
    // Growing `items` may move the parent's earlier children, but the parent is the innermost open
    // container, so none of those children is still on `stack_` and its pointers stay valid.
    Node* parent = stack_.back();
    parent->items.push_back(std::move(n));
    return &parent->items.back();
  }
  bool scalar(Node n) {
    if (depth_ <= kMaxStoredDepth) attach(std::move(n));
    return true;
  }
  // At a depth of 15 the sixteenth container is still stored and pushed. At 16 a TooDeep leaf
  // takes the place of the next one, with nothing pushed on `stack_`. Deeper still, only `seen_`
  // and `depth_` grow.
  bool open(Node::Type type) {
    seen_.emplace_back();
    if (depth_ < kMaxStoredDepth) {
      Node n{type};
      stack_.push_back(attach(std::move(n)));
    } else if (depth_ == kMaxStoredDepth) {
      attach(Node{Node::Type::TooDeep});
    }
    ++depth_;
    return true;
  }
  bool close() {
    seen_.pop_back();
    // The count drops before the test, so the test sees the same depth that `open` saw, and
    // `stack_` is popped only for a container that was pushed.
    --depth_;
    if (depth_ < kMaxStoredDepth) stack_.pop_back();
    return true;
  }

  std::string_view text_;
  std::vector<Node*> stack_;
  // Arrays get a set too, though it stays empty, so that `close` can pop one without knowing what
  // kind of container ends.
  std::vector<std::set<std::string>> seen_;
  std::size_t depth_ = 0;
};

std::string type_name(const Node& n) {
  switch (n.type) {
    case Node::Type::Null: return "null";
    case Node::Type::Bool: return "a boolean";
    case Node::Type::Unsigned:
    case Node::Type::Integer: return "an integer";
    case Node::Type::Float: return "a fractional number";
    case Node::Type::String: return "a string";
    case Node::Type::Array: return "a sequence";
    case Node::Type::Object: return "a map";
    case Node::Type::TooDeep: return "a value nested too deeply";
  }
  return "a value";
}

// The typed reading: each reader fills its record or leaves the first
// failure's message in `error` and returns false.
class Reader {
 public:
  std::string error;

  // The first message wins: a failure travels outwards through the `&&` chains and lists, and a
  // later call cannot overwrite the most precise reason.
  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  bool string(const Node& n, std::string& out) {
    if (n.type != Node::Type::String) return fail("invalid type: " + type_name(n) + ", expected a string");
    out = n.s;
    return true;
  }
  // Only an Unsigned node passes, so -1 and 1.0 are refused by type. 4294967295 is the largest
  // value accepted.
  bool u32(const Node& n, std::uint32_t& out) {
    if (n.type == Node::Type::Unsigned && n.u <= 0xFFFFFFFFu) {
      out = static_cast<std::uint32_t>(n.u);
      return true;
    }
    return fail("invalid value: " + type_name(n) + ", expected an unsigned 32-bit integer");
  }
  bool i32(const Node& n, std::int32_t& out) {
    if (n.type == Node::Type::Unsigned && n.u <= 2147483647u) {
      out = static_cast<std::int32_t>(n.u);
      return true;
    }
    // Integer nodes are below zero, because number_integer turns a signed zero into Float. Only
    // the lower bound needs a test here.
    if (n.type == Node::Type::Integer && n.i >= -2147483648LL) {
      out = static_cast<std::int32_t>(n.i);
      return true;
    }
    return fail("invalid value: " + type_name(n) + ", expected a signed 32-bit integer");
  }
  template <typename T>
  bool optional_int(const Node* n, std::optional<T>& out) {
    // An absent field and an explicit null both leave `out` empty and succeed. A value of the
    // wrong type still fails.
    if (!n || n->type == Node::Type::Null) return true;
    T v{};
    bool ok = false;
    if constexpr (std::is_same_v<T, std::uint32_t>) {
      ok = u32(*n, v);
    } else {
      ok = i32(*n, v);
    }
    if (ok) out = v;
    return ok;
  }
  // Stops at the first bad element and leaves the earlier ones in `out`; parse_json_doc discards
  // the whole record on failure, so the partial list goes nowhere.
  template <typename T, typename Read>
  bool list(const Node& n, std::vector<T>& out, Read read) {
    if (n.type != Node::Type::Array) return fail("invalid type: " + type_name(n) + ", expected a sequence");
    for (const Node& item : n.items) {
      T value{};
      if (!read(item, value)) return false;
      out.push_back(std::move(value));
    }
    return true;
  }
  bool strings(const Node& n, std::vector<std::string>& out) {
    return list(n, out, [this](const Node& item, std::string& v) { return string(item, v); });
  }

  // Each field's node, by key in object form or by position in array form.
  bool fields(const Node& n, std::string_view record, const std::vector<std::string_view>& names, std::size_t required,
              std::vector<const Node*>& out) {
    // `out` gets one slot per name, null where the field is absent. After success the first
    // `required` slots are set, so callers may dereference those unchecked and must test the
    // others. The pointers lead into `n`, which has to stay alive and unchanged.
    out.assign(names.size(), nullptr);
    if (n.type == Node::Type::Object) {
      // A key that matches no name is passed over without an error. Builder has already refused
      // duplicates, so a slot is filled at most once.
      for (std::size_t k = 0; k < n.keys.size() && k < n.items.size(); ++k) {
        for (std::size_t f = 0; f < names.size(); ++f) {
          if (n.keys[k] == names[f]) out[f] = &n.items[k];
        }
      }
      for (std::size_t f = 0; f < required; ++f) {
        if (!out[f]) return fail("missing field `" + std::string(names[f]) + "`");
      }
      return true;
    }
    if (n.type == Node::Type::Array) {
      // In array form position stands for the name: `["idle", ["kk", "kk"]]` reads as a sprite.
      // Optional fields may be left off at the end, but an extra element is an error.
      if (n.items.size() > names.size() || n.items.size() < required) {
        return fail("invalid length " + std::to_string(n.items.size()) + ", expected struct " + std::string(record) +
                    " with " + std::to_string(names.size()) + " elements");
      }
      for (std::size_t f = 0; f < n.items.size(); ++f) out[f] = &n.items[f];
      return true;
    }
    return fail("invalid type: " + type_name(n) + ", expected struct " + std::string(record));
  }

  bool sprite(const Node& n, JsonSprite& s) {
    std::vector<const Node*> f;
    return fields(n, "JsonSprite", {"name", "rows"}, 2, f) && string(*f[0], s.name) && strings(*f[1], s.rows);
  }
  // The `&&` order matters: `fields` has to succeed before a slot is read. A null `ms` counts as
  // absent through optional_int, while a null `dx`, `dy` or `ops` is a node of the wrong type and
  // fails.
  bool step(const Node& n, JsonStep& s) {
    std::vector<const Node*> f;
    return fields(n, "JsonStep", {"sprite", "ms", "dx", "dy", "ops"}, 1, f) && string(*f[0], s.sprite) &&
           optional_int(f[1], s.ms) && (!f[2] || i32(*f[2], s.dx)) && (!f[3] || i32(*f[3], s.dy)) &&
           (!f[4] || strings(*f[4], s.ops));
  }
  bool tween(const Node& n, JsonTween& t) {
    std::vector<const Node*> f;
    return fields(n, "JsonTween", {"sprite", "effect", "frames", "amount"}, 2, f) && string(*f[0], t.sprite) &&
           string(*f[1], t.effect) && optional_int(f[2], t.frames) && optional_int(f[3], t.amount);
  }
  bool anim(const Node& n, JsonAnim& a) {
    std::vector<const Node*> f;
    return fields(n, "JsonAnim", {"name", "mode", "each_ms", "steps", "tweens"}, 1, f) && string(*f[0], a.name) &&
           (!f[1] || string(*f[1], a.mode)) && optional_int(f[2], a.each_ms) &&
           (!f[3] || list(*f[3], a.steps, [this](const Node& i, JsonStep& v) { return step(i, v); })) &&
           (!f[4] || list(*f[4], a.tweens, [this](const Node& i, JsonTween& v) { return tween(i, v); }));
  }
  // Neither field is required, so `{}` and `[]` both read as a document with no sprites and no
  // anims.
  bool doc(const Node& n, JsonDoc& d) {
    std::vector<const Node*> f;
    return fields(n, "JsonDoc", {"sprites", "anims"}, 0, f) &&
           (!f[0] || list(*f[0], d.sprites, [this](const Node& i, JsonSprite& v) { return sprite(i, v); })) &&
           (!f[1] || list(*f[1], d.anims, [this](const Node& i, JsonAnim& v) { return anim(i, v); }));
  }
};

}  // namespace

// Works in three stages: a look at the first character, a parse into a Node tree by Builder, and a
// typed reading by Reader. A failure in any of them returns an Error with the Json reason.
std::variant<JsonDoc, Error> parse_json_doc(std::string_view text) {
  auto json_error = [](std::string detail) { return Error{Error::Reason::Json, std::move(detail), 0}; };
  std::size_t first = 0;
  while (first < text.size() && (text[first] == ' ' || text[first] == '\t' || text[first] == '\n' || text[first] == '\r')) {
    ++first;
  }
  // Blank input, prose and bare scalars end here with one plain message, before the parser can
  // word a syntax error about them.
  if (first == text.size() || (text[first] != '{' && text[first] != '[')) {
    return json_error("expected a JSON object or array");
  }
  Builder builder(text);
  bool ok = false;
  try {
    // The last argument makes the parse strict: after the closing bracket only whitespace may
    // follow, and anything else reaches parse_error as trailing characters.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return json_error(e.what());
  }
  if (!ok || !builder.root) return json_error(builder.error_.empty() ? "unreadable JSON" : builder.error_);
  Reader reader;
  JsonDoc doc;
  if (!reader.doc(*builder.root, doc)) return json_error(reader.error);
  return doc;
}

}  // namespace kromet
