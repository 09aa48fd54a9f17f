// The value types of components and the values the host exchanges with
// them: descriptions shared read-only between checks and calls, one tagged
// value able to hold any of them, and the structural check of a guest's
// type against the host's description with the texts that name the first
// difference.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wasm {
class Store;
}

namespace wasm::component {

enum class TypeKind : uint8_t {
  Bool,
  S8,
  U8,
  S16,
  U16,
  S32,
  U32,
  S64,
  U64,
  F32,
  F64,
  Char,
  String,
  List,
  FixedList,  // list<T, N>
  Record,
  Tuple,
  Variant,
  Enum,
  Option,
  Result,
  Flags,
  Own,
  Borrow,
  Future,
  Stream,
  ErrorContext,
  Map,
};

// The identity of a resource type. Two handles name the same resource
// exactly when they point at the same object.
struct ResourceType {
  std::string name;
  // A host resource's destructor, given the representation of an owned
  // handle that is dropped. Runs exactly once per dropped owned handle.
  std::function<void(uint32_t rep)> host_destructor;
  // A host resource whose records live in the store's resource table (the
  // representation is the entry's index): run instead of
  // `host_destructor`, with the store; a text ends the guest's call as a
  // trap.
  std::function<std::optional<std::string>(Store& store, uint32_t rep)> host_drop;
  // A guest resource's destructor, set by the instance that defines it;
  // answers the trap text when the destructor trapped.
  std::function<std::optional<std::string>(uint32_t rep)> guest_destructor;
  // The instance that defines a guest resource (opaque; null for the host's).
  const void* owner = nullptr;
};
using ResourceRef = std::shared_ptr<const ResourceType>;

struct ValueType;
using TypeRef = std::shared_ptr<const ValueType>;

struct Field {
  std::string name;
  TypeRef type;
};
struct Case {
  std::string name;
  TypeRef type;  // null: a case without payload
};

// What the canonical ABI works out once per type (its size, alignment and
// flat form) and keeps with it, since every value passed computes it again
// otherwise. Empty until first asked; any thread may fill it, each one
// writing the same. A copy starts empty, as it may then be changed.
class AbiLayoutCache {
 public:
  AbiLayoutCache() = default;
  AbiLayoutCache(const AbiLayoutCache&) noexcept {}
  AbiLayoutCache& operator=(const AbiLayoutCache&) noexcept {
    bits_.store(0, std::memory_order_relaxed);
    return *this;
  }
  uint64_t get() const { return bits_.load(std::memory_order_relaxed); }
  void set(uint64_t bits) const { bits_.store(bits, std::memory_order_relaxed); }

 private:
  mutable std::atomic<uint64_t> bits_{0};
};

struct ValueType {
  TypeKind kind = TypeKind::Bool;
  TypeRef elem;                      // list, fixed list, option, future/stream payload (may be null), map value
  TypeRef key;                       // map key
  uint32_t length = 0;               // fixed list
  std::vector<Field> fields;         // record
  std::vector<TypeRef> items;        // tuple
  std::vector<Case> cases;           // variant
  std::vector<std::string> names;    // enum, flags
  TypeRef ok, err;                   // result; null where absent
  ResourceRef resource;              // own, borrow
  AbiLayoutCache abi_layout;         // the canonical ABI's own
};

// Builders of descriptions. Primitive descriptions are shared singletons.
namespace types {
TypeRef primitive(TypeKind kind);
inline TypeRef bool_() { return primitive(TypeKind::Bool); }
inline TypeRef s8() { return primitive(TypeKind::S8); }
inline TypeRef u8() { return primitive(TypeKind::U8); }
inline TypeRef s16() { return primitive(TypeKind::S16); }
inline TypeRef u16() { return primitive(TypeKind::U16); }
inline TypeRef s32() { return primitive(TypeKind::S32); }
inline TypeRef u32() { return primitive(TypeKind::U32); }
inline TypeRef s64() { return primitive(TypeKind::S64); }
inline TypeRef u64() { return primitive(TypeKind::U64); }
inline TypeRef f32() { return primitive(TypeKind::F32); }
inline TypeRef f64() { return primitive(TypeKind::F64); }
inline TypeRef char_() { return primitive(TypeKind::Char); }
inline TypeRef string() { return primitive(TypeKind::String); }
inline TypeRef error_context() { return primitive(TypeKind::ErrorContext); }
TypeRef list(TypeRef elem);
TypeRef fixed_list(TypeRef elem, uint32_t length);
TypeRef option(TypeRef elem);
TypeRef result(TypeRef ok, TypeRef err);
TypeRef tuple(std::vector<TypeRef> items);
TypeRef record(std::vector<Field> fields);
TypeRef variant(std::vector<Case> cases);
TypeRef enum_(std::vector<std::string> names);
TypeRef flags(std::vector<std::string> names);
TypeRef own(ResourceRef resource);
TypeRef borrow(ResourceRef resource);
TypeRef future(TypeRef payload);
TypeRef stream(TypeRef payload);
TypeRef map(TypeRef key, TypeRef value);
}  // namespace types

// The kind of a type as messages name it: "u8", "record", "owned resource",
// "borrowed resource", "error-context", "list<_, N>" and so on.
const char* kind_name(TypeKind kind);
// The type in the interface language's own notation: `list<tuple<string, u8>>`.
std::string to_string(const ValueType& type);

// A value of any component type. Which members are used follows the kind:
//   bool, integers, char (code point), flags (bit i = flag i), own and
//   borrow (the representation)            -> bits (signed values sign-extended)
//   f32, f64                               -> number
//   string                                 -> text (UTF-8)
//   list, fixed list, record (field order), tuple -> items
//   list of u8 or s8, packed (Val::bytes)  -> text, one byte per element,
//                                             and index the element kind
//   variant, enum, option (0 none, 1 some), result (0 ok, 1 err)
//                                          -> index, and the payload in items[0] when there is one
struct Val {
  TypeKind kind = TypeKind::Bool;
  uint64_t bits = 0;
  double number = 0;
  uint32_t index = 0;
  std::string text;
  std::vector<Val> items;

  static Val boolean(bool v) { return Val{TypeKind::Bool, v ? 1u : 0u, 0, 0, {}, {}}; }
  static Val integer(TypeKind kind, int64_t v) { return Val{kind, static_cast<uint64_t>(v), 0, 0, {}, {}}; }
  static Val u32(uint32_t v) { return integer(TypeKind::U32, v); }
  static Val s32(int32_t v) { return integer(TypeKind::S32, v); }
  static Val u64(uint64_t v) { return Val{TypeKind::U64, v, 0, 0, {}, {}}; }
  static Val u8(uint8_t v) { return integer(TypeKind::U8, v); }
  static Val f32(float v) { return Val{TypeKind::F32, 0, v, 0, {}, {}}; }
  static Val f64(double v) { return Val{TypeKind::F64, 0, v, 0, {}, {}}; }
  static Val character(char32_t c) { return Val{TypeKind::Char, c, 0, 0, {}, {}}; }
  static Val string(std::string s) { return Val{TypeKind::String, 0, 0, 0, std::move(s), {}}; }
  static Val list(std::vector<Val> items) { return Val{TypeKind::List, 0, 0, 0, {}, std::move(items)}; }
  // A list of bytes held as one block rather than one value per byte; the
  // canonical ABI lifts every list<u8> and list<s8> so and copies it in
  // and out of guest memory at once. Either form lowers to the same list.
  static Val bytes(std::string data, TypeKind elem = TypeKind::U8) {
    return Val{TypeKind::List, 0, 0, static_cast<uint32_t>(elem), std::move(data), {}};
  }
  static Val bytes(std::span<const uint8_t> data, TypeKind elem = TypeKind::U8) {
    return bytes(std::string(reinterpret_cast<const char*>(data.data()), data.size()), elem);
  }
  static Val record(std::vector<Val> fields) { return Val{TypeKind::Record, 0, 0, 0, {}, std::move(fields)}; }
  static Val tuple(std::vector<Val> items) { return Val{TypeKind::Tuple, 0, 0, 0, {}, std::move(items)}; }
  static Val variant(uint32_t index, std::optional<Val> payload = std::nullopt);
  static Val enumeration(uint32_t index) { return Val{TypeKind::Enum, 0, 0, index, {}, {}}; }
  static Val none() { return Val{TypeKind::Option, 0, 0, 0, {}, {}}; }
  static Val some(Val v);
  static Val ok(std::optional<Val> v = std::nullopt);
  static Val err(std::optional<Val> v = std::nullopt);
  static Val flags(uint32_t bits) { return Val{TypeKind::Flags, bits, 0, 0, {}, {}}; }
  static Val own(uint32_t rep) { return Val{TypeKind::Own, rep, 0, 0, {}, {}}; }
  static Val borrow(uint32_t rep) { return Val{TypeKind::Borrow, rep, 0, 0, {}, {}}; }

  int64_t as_signed() const { return static_cast<int64_t>(bits); }
  const Val* payload() const { return items.empty() ? nullptr : &items[0]; }
  bool packed() const { return kind == TypeKind::List && index != 0; }
  // The element kind of a packed list (u8 or s8).
  TypeKind packed_kind() const { return static_cast<TypeKind>(index); }
  std::span<const uint8_t> packed_bytes() const {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
  }
  // The number of elements of a list in either form.
  size_t list_size() const { return packed() ? text.size() : items.size(); }
  // A packed list and one of single values are equal when their elements are.
  friend bool operator==(const Val& a, const Val& b);
};

// A check failure: the innermost text first, then each enclosing context
// ("type mismatch for field x", "type mismatch with parameters").
struct TypeMismatch {
  std::vector<std::string> lines;
  // All lines, outermost context first, one per line.
  std::string text() const;
};

// Whether the guest's type `found` has exactly the shape of the host's
// description `expected`: names, order and member counts equal, no
// widening. `own` and `borrow` of the host's resource both pass; between
// two components (`exact`) they differ.
std::optional<TypeMismatch> check_type(const ValueType& expected, const ValueType& found, bool exact = false);

// A function's check: parameters as a tuple, then the result as a
// one-element tuple (none: an empty one).
struct FuncSignature {
  std::vector<TypeRef> params;
  std::optional<TypeRef> result;
  bool async = false;  // declared `async func`
};
std::optional<TypeMismatch> check_func(const FuncSignature& expected, const FuncSignature& found, bool exact = false);

}  // namespace wasm::component
