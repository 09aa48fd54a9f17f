// Reading `vesk.json` straight into the record: a stack of what is open
// (a record in map or array form, a list, a skipped value, the untyped
// server-module tree) decides what each JSON event means, so unknown keys
// are never built and only the values of the record count toward the
// nesting limit. Also the capability words and the validation rules.
#include "vesk/manifest.hpp"

#include <base/white_space.hpp>
#include <fmt/format.h>

#include <array>
#include <cassert>

#include "abi.hpp"
#include "text.hpp"

namespace vesk {
namespace {

// ------------------------------------------------------------------ reading

enum class Block : uint8_t { Manifest, CanvasSpec, Brand, Limits, Mount, Storage };
// What a field accepts, and with it the C++ type that fill() casts the member's address to:
// OptText means optional<string>, Integer means int64_t, and so on. Nothing checks that the shape
// and the member's real type agree.
enum class Shape : uint8_t { Text, OptText, TextList, OptTextList, Integer, OptInteger, OptBlock, MountList, Tree };

struct Field {
  std::string_view key;
  Shape shape;
  Block block = Block::Manifest;  // the block of an OptBlock
};

// A field's position is its identity: it selects the address in member(), the bit in Frame::seen
// and the place in array form. A new field must go at the same position in both tables, and a
// block can have at most 32 fields, as `seen` has 32 bits.
constexpr std::array manifest_fields{
    Field{"slug", Shape::Text},
    Field{"version", Shape::Text},
    Field{"title", Shape::Text},
    Field{"description", Shape::OptText},
    Field{"author", Shape::OptText},
    Field{"abiVersion", Shape::Text},
    Field{"runtimeKind", Shape::OptText},
    Field{"capabilities", Shape::TextList},
    Field{"hostCalls", Shape::OptTextList},
    Field{"imageHosts", Shape::OptTextList},
    Field{"storage", Shape::OptBlock, Block::Storage},
    Field{"canvas", Shape::OptBlock, Block::CanvasSpec},
    Field{"brand", Shape::OptBlock, Block::Brand},
    Field{"limits", Shape::OptBlock, Block::Limits},
    Field{"mounts", Shape::MountList},
    Field{"serverModule", Shape::Tree},
};
// In array form this order is the meaning: [320, 240] sets the width to 320 and the height to 240
// and leaves the aspect unset.
constexpr std::array canvas_fields{Field{"width", Shape::Integer}, Field{"height", Shape::Integer},
                                   Field{"aspect", Shape::OptText}};
constexpr std::array brand_fields{Field{"icon", Shape::OptText}, Field{"assets", Shape::OptTextList}};
constexpr std::array limits_fields{Field{"maxMemoryMb", Shape::OptInteger}, Field{"maxFuel", Shape::OptInteger}};
constexpr std::array mount_fields{Field{"kind", Shape::Text},      Field{"label", Shape::OptText},
                                  Field{"icon", Shape::OptText},   Field{"title", Shape::OptText},
                                  Field{"command", Shape::OptText}, Field{"args", Shape::OptText},
                                  Field{"desc", Shape::OptText},   Field{"order", Shape::OptInteger}};
constexpr std::array storage_fields{Field{"kv", Shape::OptText}, Field{"fs", Shape::OptText}};

std::span<const Field> fields_of(Block block) {
  switch (block) {
    case Block::Manifest: return manifest_fields;
    case Block::CanvasSpec: return canvas_fields;
    case Block::Brand: return brand_fields;
    case Block::Limits: return limits_fields;
    case Block::Mount: return mount_fields;
    case Block::Storage: return storage_fields;
  }
  return {};
}

// Used as the "expected" part of the reader's error texts, such as "invalid type: null, expected
// struct Manifest".
std::string_view block_name(Block block) {
  switch (block) {
    case Block::Manifest: return "struct Manifest";
    case Block::CanvasSpec: return "struct CanvasSpec";
    case Block::Brand: return "struct Brand";
    case Block::Limits: return "struct Limits";
    case Block::Mount: return "struct Mount";
    case Block::Storage: return "struct Storage";
  }
  return "";
}

// Where field `i` of a block lives in the object being filled.
void* member(Block block, void* object, size_t i) {
  // Each table below must list its members in the order of the block's field array. The address
  // loses its type here and gets it back from the field's Shape, so two swapped members of unlike
  // types would be written through the wrong type.
  switch (block) {
    case Block::Manifest: {
      auto& m = *static_cast<Manifest*>(object);
      void* members[] = {&m.slug,         &m.version,    &m.title,       &m.description, &m.author,  &m.abi_version,
                         &m.runtime_kind, &m.capabilities, &m.host_calls, &m.image_hosts, &m.storage, &m.canvas,
                         &m.brand,        &m.limits,     &m.mounts,      &m.server_module};
      return members[i];
    }
    case Block::CanvasSpec: {
      auto& c = *static_cast<CanvasSpec*>(object);
      void* members[] = {&c.width, &c.height, &c.aspect};
      return members[i];
    }
    case Block::Brand: {
      auto& b = *static_cast<Brand*>(object);
      void* members[] = {&b.icon, &b.assets};
      return members[i];
    }
    case Block::Limits: {
      auto& l = *static_cast<Limits*>(object);
      void* members[] = {&l.max_memory_mb, &l.max_fuel};
      return members[i];
    }
    case Block::Mount: {
      auto& m = *static_cast<Mount*>(object);
      void* members[] = {&m.kind, &m.label, &m.icon, &m.title, &m.command, &m.args, &m.desc, &m.order};
      return members[i];
    }
    case Block::Storage: {
      auto& s = *static_cast<Storage*>(object);
      void* members[] = {&s.kv, &s.fs};
      return members[i];
    }
  }
  return nullptr;
}

// An optional block made present; the object to fill.
void* emplace_block(Block block, void* optional_block) {
  // Emplacing would discard an earlier value, but the duplicate check in key() lets a field be
  // filled only once per object.
  switch (block) {
    case Block::CanvasSpec: return &static_cast<std::optional<CanvasSpec>*>(optional_block)->emplace();
    case Block::Brand: return &static_cast<std::optional<Brand>*>(optional_block)->emplace();
    case Block::Limits: return &static_cast<std::optional<Limits>*>(optional_block)->emplace();
    case Block::Storage: return &static_cast<std::optional<Storage>*>(optional_block)->emplace();
    // Neither is held in an optional of its own: the manifest is the caller's object, and a mount
    // is an element appended to its list.
    case Block::Manifest:
    case Block::Mount: break;
  }
  assert(false && "only the optional blocks of the manifest are emplaced");
  return nullptr;
}

// One JSON value as the reader met it, for the events that carry one.
struct Value {
  enum class Kind : uint8_t { null, boolean, integer, number, string, object, array } kind;
  bool boolean = false;
  int64_t integer = 0;
  std::string_view text;  // the number as written, or the string
  strict_json::NumberForm form = strict_json::NumberForm::fraction;
  // Set for string events, which leave `text` empty. It points at the parser's string, and whoever
  // stores the value moves out of it, so an error text that quotes the string has to be built
  // before that.
  std::string* string = nullptr;
  double number = 0;
};

// Phrases the value for an error text. A number that is not a fraction is still called an integer
// and is quoted as written, since its digits did not arrive as an int64_t.
std::string found_words(const Value& v) {
  switch (v.kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return fmt::format("boolean `{}`", v.boolean);
    case Value::Kind::integer: return fmt::format("integer `{}`", v.integer);
    case Value::Kind::number:
      return v.form == strict_json::NumberForm::fraction ? fmt::format("floating point `{}`", v.text)
                                                         : fmt::format("integer `{}`", v.text);
    case Value::Kind::string: return fmt::format("string \"{}\"", *v.string);
    case Value::Kind::object: return "map";
    case Value::Kind::array: return "sequence";
  }
  return "value";
}

// With "slug": 5 this gives "invalid type: integer `5`, expected a string".
std::string type_error(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found_words(v), expected);
}

// One open container on the reader's stack, or a whole run of nested skipped ones. `kind` says
// which of the members below apply. The pointers lead into the Manifest being filled and stay good
// because a parent list or tree node grows only after the child's frame has been popped.
struct Frame {
  enum class Kind : uint8_t { record, list, skip, tree } kind;
  // record
  Block block = Block::Manifest;
  void* object = nullptr;
  bool array_form = false;
  // Bit i is set once the key of field i was met. Only map form uses it; in array form `next`
  // rules out a repeat.
  uint32_t seen = 0;
  size_t next = 0;     // array form: the field the next value fills
  int pending = -1;    // map form: the field whose value comes next; -2 an unknown key's
  // list: elements of text (vector<string>) or of Mount (vector<Mount>)
  bool mounts = false;
  void* list = nullptr;
  // skip
  size_t depth = 0;
  // tree: the open container and the key its next member takes
  nlohmann::json* node = nullptr;
  // Kept here because the key and its value arrive as two separate events.
  std::string key;
};

// Each value and each container start goes to value(), which acts by the top frame. Record fields
// go on to fill(), which checks the type and then stores the value or opens a frame; end events
// pop frames in close(). A returned text is a refusal, nullopt means go on. The Manifest is filled
// in place, so a refusal leaves it half filled.
class ManifestReader final : public strict_json::Events {
 public:
  explicit ManifestReader(Manifest& out) : out_(out) {}

  Verdict null() override { return value(Value{Value::Kind::null}); }
  Verdict boolean(bool b) override { return value(Value{.kind = Value::Kind::boolean, .boolean = b}); }
  Verdict integer(int64_t i) override { return value(Value{.kind = Value::Kind::integer, .integer = i}); }
  // The double is used only by the untyped tree; typed fields use the text and form for their
  // refusals.
  Verdict number(double d, std::string_view text, strict_json::NumberForm form) override {
    return value(Value{.kind = Value::Kind::number, .text = text, .form = form, .number = d});
  }
  Verdict string(std::string& s) override { return value(Value{.kind = Value::Kind::string, .string = &s}); }
  Verdict start_object() override { return value(Value{Value::Kind::object}); }
  Verdict start_array() override { return value(Value{Value::Kind::array}); }

  Verdict key(std::string& name) override {
    // Keys arrive only inside an open object, so there is a top frame.
    Frame& top = stack_.back();
    if (top.kind == Frame::Kind::tree) {
      top.key = std::move(name);
      return std::nullopt;
    }
    if (top.kind != Frame::Kind::record) return std::nullopt;  // a skipped object's key
    auto fields = fields_of(top.block);
    // Taken as unknown until a field matches. The mark also makes value() skip whatever follows
    // the key.
    top.pending = -2;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != name) continue;
      // The bit is set by the key, not by its value, so a second key is refused even when the
      // first one held null. Unknown keys may repeat.
      if (top.seen >> i & 1u) return fmt::format("duplicate field `{}`", name);
      top.seen |= 1u << i;
      top.pending = static_cast<int>(i);
    }
    return std::nullopt;
  }

  Verdict end_object() override { return close(); }
  Verdict end_array() override { return close(); }

 private:
  Verdict close() {
    Frame& top = stack_.back();
    if (top.kind == Frame::Kind::skip) {
      // For an unknown key holding {"a":[1]} the depth goes 1, 2, 1, 0, and the single frame is
      // popped at the outer brace. Skipped containers were not counted in `open_`, so it stays
      // unchanged here.
      if (--top.depth == 0) stack_.pop_back();
      return std::nullopt;
    }
    // Fields that were not met are not looked at here; they keep what the record was constructed
    // with.
    stack_.pop_back();
    --open_;
    return std::nullopt;
  }

  Verdict open(Frame frame) {
    // Exactly max_depth open containers pass and one more is refused. `open_` can differ from the
    // stack's size, because a skip frame is pushed without coming through here.
    if (open_ + 1 > strict_json::max_depth) return std::string("recursion limit exceeded");
    ++open_;
    stack_.push_back(std::move(frame));
    return std::nullopt;
  }

  Verdict value(const Value& v) {
    const bool container = v.kind == Value::Kind::object || v.kind == Value::Kind::array;
    // The first value has no frame around it. It is treated as a block field that writes straight
    // into the caller's manifest, with no optional to emplace.
    if (stack_.empty()) return fill(Field{"", Shape::OptBlock, Block::Manifest}, &out_, v, /*top level*/ true);
    // Pushing a frame may reallocate the stack and leave this reference dangling. That is why
    // `next` and `pending` are updated before fill() or open() is called, and `top` is not read
    // afterwards.
    Frame& top = stack_.back();
    switch (top.kind) {
      case Frame::Kind::skip:
        if (container) ++top.depth;
        return std::nullopt;
      case Frame::Kind::tree: return tree_value(v);
      case Frame::Kind::list:
        if (top.mounts) {
          auto& mounts = *static_cast<std::vector<Mount>*>(top.list);
          // A list element has no optional form, so null is refused here as well.
          if (!container) return type_error(v, block_name(Block::Mount));
          // Growing the vector may move earlier mounts, but their frames are closed by now and
          // nothing points at them.
          mounts.emplace_back();
          return open(record_frame(Block::Mount, &mounts.back(), v));
        } else {
          if (v.kind != Value::Kind::string) return type_error(v, "a string");
          static_cast<std::vector<std::string>*>(top.list)->push_back(std::move(*v.string));
          return std::nullopt;
        }
      case Frame::Kind::record: {
        auto fields = fields_of(top.block);
        size_t index = 0;
        if (top.array_form) {
          // Extra elements are refused, while a short array is accepted. A fourth value in a
          // canvas array gives "invalid length 4, expected struct CanvasSpec with 3 elements".
          if (top.next >= fields.size())
            return fmt::format("invalid length {}, expected {} with {} elements", top.next + 1, block_name(top.block),
                               fields.size());
          index = top.next++;
        } else {
          int pending = top.pending;
          // Consumed before the value is handled; the next key() sets it again.
          top.pending = -1;
          if (pending == -2) {
            // A scalar under an unknown key is simply dropped. A container needs a frame to find
            // its end, and depth 1 stands for that container itself.
            if (container) stack_.push_back(Frame{.kind = Frame::Kind::skip, .depth = 1});
            return std::nullopt;
          }
          index = static_cast<size_t>(pending);
        }
        return fill(fields[index], member(top.block, top.object, index), v, false);
      }
    }
    return std::nullopt;
  }

  // Braces open a record in map form, brackets in array form. Callers have already made sure that
  // the value is one of the two.
  static Frame record_frame(Block block, void* object, const Value& v) {
    return Frame{.kind = Frame::Kind::record, .block = block, .object = object, .array_form = v.kind == Value::Kind::array};
  }

  // Checks one value against the field's shape, then stores it or opens a frame for its contents.
  // For the shapes that can be absent, null returns before anything is written, so the member
  // stays unset; Text, TextList and Integer refuse null.
  Verdict fill(const Field& field, void* target, const Value& v, bool top_level) {
    const bool container = v.kind == Value::Kind::object || v.kind == Value::Kind::array;
    const bool null = v.kind == Value::Kind::null;
    switch (field.shape) {
      case Shape::Text:
        if (v.kind != Value::Kind::string) return type_error(v, "a string");
        *static_cast<std::string*>(target) = std::move(*v.string);
        return std::nullopt;
      case Shape::OptText:
        if (null) return std::nullopt;
        if (v.kind != Value::Kind::string) return type_error(v, "a string");
        *static_cast<std::optional<std::string>*>(target) = std::move(*v.string);
        return std::nullopt;
      case Shape::TextList:
      case Shape::OptTextList: {
        if (null && field.shape == Shape::OptTextList) return std::nullopt;
        if (v.kind != Value::Kind::array) return type_error(v, "a list");
        // Both shapes end up as a plain vector, so the list frame needs a single cast. The emplace
        // makes an empty list present, which keeps [] apart from null.
        std::vector<std::string>* list =
            field.shape == Shape::TextList ? static_cast<std::vector<std::string>*>(target)
                                           : &static_cast<std::optional<std::vector<std::string>>*>(target)->emplace();
        return open(Frame{.kind = Frame::Kind::list, .list = list});
      }
      case Shape::Integer:
      case Shape::OptInteger:
        if (null && field.shape == Shape::OptInteger) return std::nullopt;
        // Digits too large for 64 bits get a message of their own; a fraction falls through to the
        // type error below.
        if (v.kind == Value::Kind::number && v.form == strict_json::NumberForm::out_of_range)
          return fmt::format("integer `{}` out of range, expected a 64-bit signed integer", v.text);
        if (v.kind != Value::Kind::integer) return type_error(v, "a 64-bit signed integer");
        if (field.shape == Shape::Integer)
          *static_cast<int64_t*>(target) = v.integer;
        else
          *static_cast<std::optional<int64_t>*>(target) = v.integer;
        return std::nullopt;
      case Shape::OptBlock:
        // The manifest itself cannot be null, so at top level null goes on to the type error.
        if (null && !top_level) return std::nullopt;
        if (!container) return type_error(v, block_name(field.block));
        return open(record_frame(field.block, top_level ? target : emplace_block(field.block, target), v));
      case Shape::MountList: {
        if (null) return std::nullopt;
        if (v.kind != Value::Kind::array) return type_error(v, "a list");
        auto& list = static_cast<std::optional<std::vector<Mount>>*>(target)->emplace();
        return open(Frame{.kind = Frame::Kind::list, .mounts = true, .list = &list});
      }
      case Shape::Tree: {
        if (null) return std::nullopt;
        auto& tree = *static_cast<std::optional<nlohmann::json>*>(target);
        // Kept whatever its type is; check_server_module judges it later. A container starts out
        // empty and is filled through the tree frame opened below.
        tree = scalar(v);
        if (!container) return std::nullopt;
        return open(Frame{.kind = Frame::Kind::tree, .node = &*tree});
      }
    }
    return std::nullopt;
  }

  // Makes the json value for one event. A string is moved out of the parser, and a container
  // becomes an empty shell whose members follow as later events.
  static nlohmann::json scalar(const Value& v) {
    switch (v.kind) {
      case Value::Kind::null: return nullptr;
      case Value::Kind::boolean: return v.boolean;
      case Value::Kind::integer: return v.integer;
      case Value::Kind::number: return v.number;
      case Value::Kind::string: return std::move(*v.string);
      case Value::Kind::object: return nlohmann::json::object();
      case Value::Kind::array: return nlohmann::json::array();
    }
    return nullptr;
  }

  Verdict tree_value(const Value& v) {
    Frame& top = stack_.back();
    nlohmann::json* placed = nullptr;
    if (top.node->is_array()) {
      top.node->push_back(scalar(v));
      // The address is taken after the push, which may move the array's elements. Frames of
      // earlier elements are closed, so no open frame refers to one that moved.
      placed = &top.node->back();
    } else {
      // A repeated key inside the tree is not refused, unlike in a record: the later value
      // replaces the earlier one.
      placed = &(*top.node)[top.key];
      *placed = scalar(v);
    }
    if (v.kind == Value::Kind::object || v.kind == Value::Kind::array)
      return open(Frame{.kind = Frame::Kind::tree, .node = placed});
    return std::nullopt;
  }

  Manifest& out_;
  std::vector<Frame> stack_;
  size_t open_ = 0;  // arrays and objects of the record open now
};

// ------------------------------------------------------------ capabilities

constexpr std::array<std::string_view, 18> capability_words{
    "CANVAS",      "IMAGE",     "INPUT_KEYBOARD", "INPUT_POINTER", "INPUT_GAMEPAD", "AUDIO",
    "RANDOMNESS",  "WALLCLOCK", "STORAGE_KV",     "STORAGE_FS",    "HOST_CALL",     "SERVER_LOGIC",
    "REALTIME",    "AI",        "POST_MESSAGE",   "NOTIFY",        "OPEN_URL",      "SET_EMBED"};

// Full upper-casing as far as it can reach the capability words: only the
// characters whose upper case is ASCII matter; any other character is kept
// as it is and so matches no word.
std::string upper_for_words(std::string_view text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    // Remembered so that a character with no mapping can be copied through byte for byte.
    size_t start = at;
    char32_t c = detail::next_code_point(text, at);
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (c == 0x131) {  // dotless i
      out += 'I';
    } else if (c == 0x17F) {  // long s
      // So "ſtorage_kv" is read as STORAGE_KV.
      out += 'S';
    } else if (c == 0xDF) {  // sharp s
      // One character becomes two letters: "post_meßage" is read as POST_MESSAGE.
      out += "SS";
    } else if (c >= 0xFB00 && c <= 0xFB06) {  // the Latin ligatures ff fi fl ffi ffl long-st st
      static constexpr std::string_view ligatures[] = {"FF", "FI", "FL", "FFI", "FFL", "ST", "ST"};
      // The index follows the code points: U+FB06 is entry 6, so "poﬆ_message" gives POST_MESSAGE.
      out += ligatures[c - 0xFB00];
    } else {
      out.append(text.substr(start, at - start));
    }
  }
  return out;
}

// ----------------------------------------------------------------- rules

bool lower(char c) { return c >= 'a' && c <= 'z'; }
// ASCII only and independent of the locale, as are the two beside it.
bool letter(char c) { return lower(c) || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// A first character that passes `first`, then any number (up to `max_rest`)
// that pass `rest`.
template <class First, class Rest>
bool word_matches(std::string_view text, size_t max_length, First first, Rest rest) {
  // The emptiness test comes first because text[0] is read after it. `max_length` counts the first
  // character too: 64 here corresponds to {0,63} in the patterns quoted to the user.
  if (text.empty() || text.size() > max_length || !first(text[0])) return false;
  for (size_t i = 1; i < text.size(); ++i)
    if (!rest(text[i])) return false;
  return true;
}

bool slug_ok(std::string_view s) {
  return word_matches(s, 64, lower, [](char c) { return lower(c) || digit(c) || c == '-'; });
}

// Wants three runs of digits with dots between them, then nothing or a tail started by '-' or '+'.
// "1.2.3" and "1.2.3-rc.1" pass; "1.2" fails at the missing second dot. Inside the tail '+' is not
// accepted, so "1.2.3-rc+5" fails.
bool semver_ok(std::string_view v) {
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    size_t start = i;
    while (i < v.size() && digit(v[i])) ++i;
    if (i == start) return false;
    if (part < 2) {
      if (i >= v.size() || v[i] != '.') return false;
      ++i;
    }
  }
  if (i == v.size()) return true;
  if (v[i] != '-' && v[i] != '+') return false;
  ++i;
  // A sign with nothing after it, as in "1.2.3-", is refused.
  if (i == v.size()) return false;
  for (; i < v.size(); ++i)
    if (!(letter(v[i]) || digit(v[i]) || v[i] == '.' || v[i] == '-')) return false;
  return true;
}

bool host_call_ok(std::string_view entry) {
  // Splits at the first colon. A second one ends up in the verb, where it is not an accepted
  // character, so "a:b:c" fails, as does ":b" with its empty surface.
  size_t colon = entry.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view surface = entry.substr(0, colon);
  std::string_view verb = entry.substr(colon + 1);
  // SIZE_MAX means that neither half has a length limit of its own.
  return word_matches(surface, SIZE_MAX, lower, [](char c) { return lower(c) || digit(c) || c == '-'; }) &&
         word_matches(verb, SIZE_MAX, lower, [](char c) { return lower(c) || digit(c) || c == '.' || c == '_' || c == '-'; });
}

bool image_host_ok(std::string_view host) {
  std::vector<std::string_view> labels;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    // Empty labels are kept on purpose, so that "a..com" and a trailing dot are caught by the
    // checks below.
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() < 2) return false;
  std::string_view last = labels.back();
  if (last.size() < 2) return false;
  // Letters only in the last label turns away numeric addresses as well as ports: "example.com:80"
  // ends in "com:80".
  for (char c : last)
    if (!lower(c)) return false;
  for (size_t i = 0; i + 1 < labels.size(); ++i) {
    std::string_view l = labels[i];
    // Must come before front() and back(), which are undefined on an empty view.
    if (l.empty()) return false;
    auto edge = [](char c) { return lower(c) || digit(c); };
    // A hyphen may stand inside a label but not at either end: "my-cdn.example.com" passes,
    // "-cdn.example.com" does not.
    if (!edge(l.front()) || !edge(l.back())) return false;
    for (char c : l)
      if (!(edge(c) || c == '-')) return false;
  }
  return true;
}

bool blank(std::string_view s) { return ::base::trim_white_space(s).empty(); }

// The three patterns are only quoted in messages. The checks themselves are the word_matches
// calls, so a changed rule has to be changed in both places.
constexpr std::string_view slug_pattern = "^[a-z][a-z0-9-]{0,63}$";
constexpr std::string_view verb_pattern = "^[a-zA-Z][a-zA-Z0-9._-]{0,63}$";
constexpr std::string_view command_pattern = "^[a-z][a-z0-9-]{0,31}$";
constexpr std::string_view plain_kind = "core-wasm";
constexpr std::string_view authority_kind = "core-wasm+malvet-authority";
// The example host of the imageHosts refusal: a bare name of a public
// picture service.
constexpr std::string_view example_image_host = "images.unsplash.com";

// A key of the wrong type ends the check at once, since the later rules need its value. Rules
// about the values themselves are reported together. An absent or null key takes its default.
void check_server_module(const nlohmann::json& module, std::vector<std::string>& problems) {
  if (!module.is_object()) {
    problems.emplace_back("serverModule must be an object");
    return;
  }
  // With this default, the "entry is required" refusal arises only for an entry that is given but
  // blank.
  std::string entry = "oa_server_init";
  if (auto it = module.find("entry"); it != module.end() && !it->is_null()) {
    if (!it->is_string()) {
      problems.emplace_back("serverModule.entry must be a string");
      return;
    }
    entry = it->get<std::string>();
  }
  // There is no default verb, so leaving the list out is refused below just like an empty list.
  std::vector<std::string> verbs;
  if (auto it = module.find("verbs"); it != module.end() && !it->is_null()) {
    if (!it->is_array()) {
      problems.emplace_back("serverModule.verbs must be a list");
      return;
    }
    for (const auto& verb : *it) {
      if (!verb.is_string()) {
        problems.emplace_back("serverModule.verbs must be strings");
        return;
      }
      verbs.push_back(verb.get<std::string>());
    }
  }
  std::string scope = "install";
  if (auto it = module.find("stateScope"); it != module.end() && !it->is_null()) {
    if (!it->is_string()) {
      problems.emplace_back("serverModule.stateScope must be a string");
      return;
    }
    scope = it->get<std::string>();
  }
  if (blank(entry)) problems.emplace_back("serverModule.entry is required");
  if (verbs.empty()) problems.emplace_back("serverModule.verbs must be non-empty");
  for (const auto& verb : verbs)
    if (!word_matches(verb, 64, letter, [](char c) { return letter(c) || digit(c) || c == '.' || c == '_' || c == '-'; }))
      problems.push_back(fmt::format("serverModule verb '{}' must match {}", verb, verb_pattern));
  if (scope != "install" && scope != "room")
    problems.push_back(fmt::format("serverModule.stateScope '{}' must be 'install' or 'room'", scope));
}

}  // namespace

// Checks syntax, types and duplicate fields only; the rules on the values are validate_manifest's.
// On failure the half-filled manifest is dropped and only the error is returned.
std::expected<Manifest, ReadError> read_manifest(std::string_view bytes) {
  Manifest manifest;
  ManifestReader reader(manifest);
  if (auto done = strict_json::parse(bytes, reader); !done) return std::unexpected(std::move(done.error()));
  return manifest;
}

// The word table is indexed by the enum's value, and capability_from_name casts the index back, so
// the two orders must match. A value past the table gives an empty view.
std::string_view capability_word(VeskCapability capability) {
  auto n = static_cast<size_t>(capability);
  return n < capability_words.size() ? capability_words[n] : std::string_view{};
}

// The result is in ascending enum order, whatever order the words were inserted in.
std::vector<VeskCapability> CapabilitySet::values() const {
  std::vector<VeskCapability> out;
  for (uint8_t i = 0; i < 32; ++i)
    if (bits_ >> i & 1u) out.push_back(static_cast<VeskCapability>(i));
  return out;
}

// Case and surrounding white space do not matter: " canvas " gives Canvas.
VeskCapability capability_from_name(std::string_view name) {
  std::string upper = upper_for_words(::base::trim_white_space(name));
  for (size_t i = 0; i < capability_words.size(); ++i)
    if (capability_words[i] == upper) return static_cast<VeskCapability>(i);
  return VeskCapability::Unknown;
}

// Unrecognised words are not reported here; validate_manifest lists them by going over the words
// again.
CapabilitySet manifest_capabilities(const Manifest& manifest) {
  CapabilitySet set;
  for (const auto& word : manifest.capabilities) set.insert(capability_from_name(word));
  return set;
}

// Either sign is enough, so a manifest with only one of them, which validate_manifest would
// refuse, still counts as declaring server logic.
bool declares_server_logic(const Manifest& manifest) {
  return manifest_capabilities(manifest).contains(VeskCapability::ServerLogic) ||
         (manifest.server_module && !manifest.server_module->is_null());
}

MountKind mount_kind_from_name(std::string_view name) {
  std::string word = detail::ascii_lower(::base::trim_white_space(name));
  static constexpr std::string_view words[] = {"embed", "nav", "route", "settings", "slash", "pin"};
  // The index is cast straight to MountKind, so the words must stay in the enum's order.
  for (size_t i = 0; i < std::size(words); ++i)
    if (words[i] == word) return static_cast<MountKind>(i);
  return MountKind::Unknown;
}

StorageScope storage_scope_from_name(std::string_view name) {
  std::string word = detail::ascii_lower(::base::trim_white_space(name));
  if (word == "install") return StorageScope::Install;
  if (word == "user") return StorageScope::User;
  if (word == "room") return StorageScope::Room;
  return StorageScope::Unknown;
}

// Collects the problems instead of stopping at the first, so an author sees them together; an
// empty list means that the manifest is accepted. The manifest is not changed.
std::vector<std::string> validate_manifest(const Manifest& m) {
  std::vector<std::string> problems;
  if (!slug_ok(m.slug)) problems.push_back(fmt::format("slug '{}' must match {}", m.slug, slug_pattern));
  if (!semver_ok(m.version)) problems.push_back(fmt::format("version '{}' is not semver", m.version));
  if (blank(m.title)) problems.emplace_back("title is required");
  if (parse_abi_version(m.abi_version) != 1)
    problems.push_back(fmt::format("abiVersion '{}' is not supported (host is {})", m.abi_version, HOST_ABI_NAME));

  const CapabilitySet caps = manifest_capabilities(m);
  // Views into the manifest's own strings, so the message quotes the words as they were written.
  std::vector<std::string_view> unknown;
  for (const auto& word : m.capabilities)
    if (capability_from_name(word) == VeskCapability::Unknown) unknown.push_back(word);
  if (!unknown.empty()) problems.push_back(fmt::format("unknown capabilities: [{}]", fmt::join(unknown, ", ")));

  // Only the lower bound is checked; sides above 4096 pass here and are cut down by
  // manifest_canvas_size.
  if (caps.contains(VeskCapability::Canvas) && !(m.canvas && m.canvas->width >= 1 && m.canvas->height >= 1))
    problems.emplace_back("CANVAS capability requires canvas.width and canvas.height");

  // An empty list counts as not declared, so it does not call for the capability.
  if (m.host_calls && !m.host_calls->empty()) {
    if (!caps.contains(VeskCapability::HostCall))
      problems.emplace_back("hostCalls declared but HOST_CALL capability missing");
    for (const auto& entry : *m.host_calls)
      if (!host_call_ok(entry)) problems.push_back(fmt::format("hostCalls entry '{}' must be '<surface>:<verb>'", entry));
  }

  if (m.image_hosts && !m.image_hosts->empty()) {
    if (!caps.contains(VeskCapability::Image)) problems.emplace_back("imageHosts declared but IMAGE capability missing");
    for (const auto& host : *m.image_hosts)
      if (!image_host_ok(host))
        problems.push_back(fmt::format(
            "imageHosts entry '{}' must be a bare exact hostname (no scheme, no path, no port, no wildcard) \u2014 e.g. '{}'",
            host, example_image_host));
  }

  if (m.storage) {
    const Storage& s = *m.storage;
    // The scope and the capability are checked separately, so one entry can bring both problems.
    if (s.kv && storage_scope_from_name(*s.kv) == StorageScope::Unknown)
      problems.push_back(fmt::format("storage.kv scope '{}' invalid", *s.kv));
    if (s.fs && storage_scope_from_name(*s.fs) == StorageScope::Unknown)
      problems.push_back(fmt::format("storage.fs scope '{}' invalid", *s.fs));
    if (s.kv && !caps.contains(VeskCapability::StorageKv))
      problems.emplace_back("storage.kv set but STORAGE_KV capability missing");
    if (s.fs && !caps.contains(VeskCapability::StorageFs))
      problems.emplace_back("storage.fs set but STORAGE_FS capability missing");
  }

  // Leaving runtimeKind out means the plain kind, which is a known value but is refused further
  // down when SERVER_LOGIC is declared.
  const std::string_view kind = m.runtime_kind ? std::string_view(*m.runtime_kind) : plain_kind;
  if (kind != plain_kind && kind != authority_kind)
    problems.push_back(fmt::format("runtimeKind '{}' is not a known value", kind));

  // The reader leaves a null serverModule unset; the null test covers a manifest filled in some
  // other way.
  const bool has_module = m.server_module && !m.server_module->is_null();
  if (caps.contains(VeskCapability::ServerLogic)) {
    if (!has_module) problems.emplace_back("SERVER_LOGIC capability requires a serverModule block");
    if (kind != authority_kind) problems.push_back(fmt::format("SERVER_LOGIC requires runtimeKind '{}'", authority_kind));
    if (has_module) check_server_module(*m.server_module, problems);
  } else if (has_module) {
    problems.emplace_back("serverModule declared but SERVER_LOGIC capability missing");
    // The block is examined even without the capability, so its own problems show up in the same
    // pass.
    check_server_module(*m.server_module, problems);
  }

  if (m.mounts) {
    for (size_t i = 0; i < m.mounts->size(); ++i) {
      const Mount& mount = (*m.mounts)[i];
      MountKind mk = mount_kind_from_name(mount.kind);
      if (mk == MountKind::Unknown)
        problems.push_back(fmt::format("mounts[{}] kind '{}' is not a known mount kind", i, mount.kind));
      // Only slash mounts are held to a command; on other kinds it is ignored, even when
      // malformed.
      if (mk == MountKind::Slash) {
        if (!mount.command || blank(*mount.command)) {
          problems.push_back(fmt::format("mounts[{}] (slash) requires 'command'", i));
        } else if (!word_matches(*mount.command, 32, lower, [](char c) { return lower(c) || digit(c) || c == '-'; })) {
          problems.push_back(fmt::format("mounts[{}] slash command '{}' must match {}", i, *mount.command, command_pattern));
        }
      }
    }
  }
  return problems;
}

// Gives usable sides even for a manifest that was not validated: each side below 1 becomes 480 and
// each above 4096 becomes 4096, so 0 by 5000 gives 480 by 4096.
CanvasSize manifest_canvas_size(const Manifest& manifest) {
  if (!manifest.canvas) return {480, 480};
  // The limit is applied in 64 bits before the cast; otherwise 4294967297 would wrap to 1.
  auto side = [](int64_t v) -> uint32_t { return v < 1 ? 480u : static_cast<uint32_t>(std::min<int64_t>(v, 4096)); };
  return {side(manifest.canvas->width), side(manifest.canvas->height)};
}

}  // namespace vesk
