// Component value types: the builders of descriptions, their text forms
// and the structural check of a guest's type against the host's.
#include "wasm/component_types.hpp"

#include <array>

namespace wasm::component {

namespace types {

// Builds the shared descriptions of component value types, prints them, compares values, and
// checks a type offered by one side against the one the other side declares. Builders return
// reference-counted nodes that point at their parts, so a type is a tree whose parts may be
// shared. The checks walk two such trees in step and stop at the first difference; the innermost
// text is made first and callers add context lines on the way out, which the final text turns
// round. Resources match by identity, the rest by structure.
TypeRef primitive(TypeKind kind) {
  // Built once and shared after that. A kind's numeric value is its place in the array, so it has
  // to stay below 29.
  static const std::array<TypeRef, 29> shared = [] {
    std::array<TypeRef, 29> all;
    for (size_t i = 0; i < all.size(); ++i) {
      auto t = std::make_shared<ValueType>();
      t->kind = static_cast<TypeKind>(i);
      all[i] = std::move(t);
    }
    return all;
  }();
  return shared[static_cast<size_t>(kind)];
}

namespace {
// Still writable when returned: the builders below fill in the fields of their kind before handing
// it out, and fields of other kinds keep their defaults.
std::shared_ptr<ValueType> make(TypeKind kind) {
  auto t = std::make_shared<ValueType>();
  t->kind = kind;
  return t;
}
}  // namespace

TypeRef list(TypeRef elem) {
  auto t = make(TypeKind::List);
  t->elem = std::move(elem);
  return t;
}
TypeRef fixed_list(TypeRef elem, uint32_t length) {
  auto t = make(TypeKind::FixedList);
  t->elem = std::move(elem);
  t->length = length;
  return t;
}
TypeRef option(TypeRef elem) {
  auto t = make(TypeKind::Option);
  t->elem = std::move(elem);
  return t;
}
// A null `ok` or `err` means that side carries no value.
TypeRef result(TypeRef ok, TypeRef err) {
  auto t = make(TypeKind::Result);
  t->ok = std::move(ok);
  t->err = std::move(err);
  return t;
}
TypeRef tuple(std::vector<TypeRef> items) {
  auto t = make(TypeKind::Tuple);
  t->items = std::move(items);
  return t;
}
TypeRef record(std::vector<Field> fields) {
  auto t = make(TypeKind::Record);
  t->fields = std::move(fields);
  return t;
}
TypeRef variant(std::vector<Case> cases) {
  auto t = make(TypeKind::Variant);
  t->cases = std::move(cases);
  return t;
}
TypeRef enum_(std::vector<std::string> names) {
  auto t = make(TypeKind::Enum);
  t->names = std::move(names);
  return t;
}
TypeRef flags(std::vector<std::string> names) {
  auto t = make(TypeKind::Flags);
  t->names = std::move(names);
  return t;
}
TypeRef own(ResourceRef resource) {
  auto t = make(TypeKind::Own);
  t->resource = std::move(resource);
  return t;
}
TypeRef borrow(ResourceRef resource) {
  auto t = make(TypeKind::Borrow);
  t->resource = std::move(resource);
  return t;
}
// A null payload is allowed and stands for a future without a value; `stream` follows the same
// rule.
TypeRef future(TypeRef payload) {
  auto t = make(TypeKind::Future);
  t->elem = std::move(payload);
  return t;
}
TypeRef stream(TypeRef payload) {
  auto t = make(TypeKind::Stream);
  t->elem = std::move(payload);
  return t;
}
// The value type goes into `elem`, the field lists use for their element, and the key has a field
// of its own.
TypeRef map(TypeRef key, TypeRef value) {
  auto t = make(TypeKind::Map);
  t->key = std::move(key);
  t->elem = std::move(value);
  return t;
}

}  // namespace types

// `index` is the number of the chosen case, and the payload, if there is one, is the single entry
// of `items`.
Val Val::variant(uint32_t index, std::optional<Val> payload) {
  Val v{TypeKind::Variant, 0, 0, index, {}, {}};
  if (payload) v.items.push_back(std::move(*payload));
  return v;
}
// An option is told apart by `index`, with 1 for a present value.
Val Val::some(Val payload) {
  Val v{TypeKind::Option, 0, 0, 1, {}, {}};
  v.items.push_back(std::move(payload));
  return v;
}
// `index` 0 marks success; `err` uses 1. A result without a payload leaves `items` empty.
Val Val::ok(std::optional<Val> payload) {
  Val v{TypeKind::Result, 0, 0, 0, {}, {}};
  if (payload) v.items.push_back(std::move(*payload));
  return v;
}
Val Val::err(std::optional<Val> payload) {
  Val v{TypeKind::Result, 0, 0, 1, {}, {}};
  if (payload) v.items.push_back(std::move(*payload));
  return v;
}

namespace {
// Element `i` of a packed list as a single value.
Val packed_item(const Val& list, size_t i) {
  // The byte 0xFF reads as -1 in a packed s8 list and as 255 in a u8 one, so the packed kind
  // decides the value.
  const uint8_t b = list.packed_bytes()[i];
  return list.packed_kind() == TypeKind::S8 ? Val::integer(TypeKind::S8, static_cast<int8_t>(b)) : Val::u8(b);
}
}  // namespace

bool operator==(const Val& a, const Val& b) {
  // A byte list may be held packed, one byte per element in `text`, or as separate items, and both
  // forms of the same list must compare equal. Mixed forms are compared item by item, with the
  // packed one unpacked as it goes.
  if (a.kind == TypeKind::List && b.kind == TypeKind::List && (a.packed() || b.packed())) {
    if (a.packed() && b.packed()) return a.index == b.index && a.text == b.text;
    const Val& p = a.packed() ? a : b;
    const Val& u = a.packed() ? b : a;
    if (u.items.size() != p.text.size()) return false;
    for (size_t i = 0; i < u.items.size(); ++i)
      if (!(u.items[i] == packed_item(p, i))) return false;
    return true;
  }
  return a.kind == b.kind && a.bits == b.bits && a.number == b.number && a.index == b.index && a.text == b.text &&
         a.items == b.items;
}

const char* kind_name(TypeKind kind) {
  switch (kind) {
    case TypeKind::Bool: return "bool";
    case TypeKind::S8: return "s8";
    case TypeKind::U8: return "u8";
    case TypeKind::S16: return "s16";
    case TypeKind::U16: return "u16";
    case TypeKind::S32: return "s32";
    case TypeKind::U32: return "u32";
    case TypeKind::S64: return "s64";
    case TypeKind::U64: return "u64";
    case TypeKind::F32: return "f32";
    case TypeKind::F64: return "f64";
    case TypeKind::Char: return "char";
    case TypeKind::String: return "string";
    case TypeKind::List: return "list";
    case TypeKind::FixedList: return "list<_, N>";
    case TypeKind::Record: return "record";
    case TypeKind::Tuple: return "tuple";
    case TypeKind::Variant: return "variant";
    case TypeKind::Enum: return "enum";
    case TypeKind::Option: return "option";
    case TypeKind::Result: return "result";
    case TypeKind::Flags: return "flags";
    case TypeKind::Own: return "owned resource";
    case TypeKind::Borrow: return "borrowed resource";
    case TypeKind::Future: return "future";
    case TypeKind::Stream: return "stream";
    case TypeKind::ErrorContext: return "error-context";
    case TypeKind::Map: return "map";
  }
  // Reached by a value outside the enumeration.
  return "?";
}

std::string to_string(const ValueType& t) {
  // Absent sides print as `_`, so a result with just an ok part reads `result<u32, _>`.
  auto opt = [](const TypeRef& r) { return r ? to_string(*r) : std::string("_"); };
  auto joined = [](const auto& list, auto&& show) {
    std::string s;
    for (const auto& x : list) {
      if (!s.empty()) s += ", ";
      s += show(x);
    }
    return s;
  };
  switch (t.kind) {
    case TypeKind::List: return "list<" + to_string(*t.elem) + ">";
    case TypeKind::FixedList: return "list<" + to_string(*t.elem) + ", " + std::to_string(t.length) + ">";
    case TypeKind::Option: return "option<" + to_string(*t.elem) + ">";
    case TypeKind::Result: return "result<" + opt(t.ok) + ", " + opt(t.err) + ">";
    case TypeKind::Tuple:
      return "tuple<" + joined(t.items, [](const TypeRef& r) { return to_string(*r); }) + ">";
    case TypeKind::Record:
      return "record { " + joined(t.fields, [](const Field& f) { return f.name + ": " + to_string(*f.type); }) + " }";
    case TypeKind::Variant:
      return "variant { " + joined(t.cases, [&](const Case& c) {
               return c.type ? c.name + "(" + to_string(*c.type) + ")" : c.name;
             }) + " }";
    case TypeKind::Enum: return "enum { " + joined(t.names, [](const std::string& n) { return n; }) + " }";
    case TypeKind::Flags: return "flags { " + joined(t.names, [](const std::string& n) { return n; }) + " }";
    case TypeKind::Own: return t.resource ? "own<" + t.resource->name + ">" : "own";
    case TypeKind::Borrow: return t.resource ? "borrow<" + t.resource->name + ">" : "borrow";
    case TypeKind::Future: return t.elem ? "future<" + to_string(*t.elem) + ">" : "future";
    case TypeKind::Stream: return t.elem ? "stream<" + to_string(*t.elem) + ">" : "stream";
    case TypeKind::Map: return "map<" + to_string(*t.key) + ", " + to_string(*t.elem) + ">";
    // Kinds without parts need no more than their name.
    default: return kind_name(t.kind);
  }
}

std::string TypeMismatch::text() const {
  std::string s;
  // Lines were added from the inside out, so reading them backwards puts the context first: `type
  // mismatch with parameters`, then the line about the two kinds.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!s.empty()) s += '\n';
    s += *it;
  }
  return s;
}

namespace {

TypeMismatch fail(std::string line) { return TypeMismatch{{std::move(line)}}; }

// A null `inner` passes through untouched, so callers may wrap a result without testing it first.
std::optional<TypeMismatch> with_context(std::optional<TypeMismatch> inner, std::string context) {
  if (inner) inner->lines.push_back(std::move(context));
  return inner;
}

std::string kind_text(TypeKind expected, const ValueType& found) {
  return std::string("expected `") + kind_name(expected) + "` found `" + kind_name(found.kind) + "`";
}

std::optional<TypeMismatch> check_tuple(const std::vector<TypeRef>& expected, const std::vector<TypeRef>& found,
                                        bool exact) {
  // Also used for the parameters and results of functions, so a wrong argument count is reported
  // as `expected 2-tuple, found 1-tuple`.
  if (expected.size() != found.size())
    return fail("expected " + std::to_string(expected.size()) + "-tuple, found " + std::to_string(found.size()) +
                "-tuple");
  for (size_t i = 0; i < expected.size(); ++i)
    if (auto m = check_type(*expected[i], *found[i], exact)) return m;
  return std::nullopt;
}

const ValueType& empty_tuple() {
  // Kept for the life of the program, so the returned reference stays valid.
  static const TypeRef t = types::tuple({});
  return *t;
}

// A result's ok or err part: where the guest declares one, the host's
// (an empty tuple when absent) must match it; where it declares none,
// the host must have none either.
std::optional<TypeMismatch> check_result_part(const TypeRef& expected, const TypeRef& found, const char* absent_text,
                                              bool exact) {
  // With no host type and a declared empty tuple the two match; with no host type and a declared
  // `u32` this fails on kind, tuple against u32.
  if (found) return check_type(expected ? *expected : empty_tuple(), *found, exact);
  if (expected) return fail(absent_text);
  return std::nullopt;
}

}  // namespace

// `e` is the type provided and `f` the one declared against it. `exact` asks for identical handle
// kinds; without it an `own` may meet a `borrow` of the same resource. It is handed down unchanged
// to nested types.
std::optional<TypeMismatch> check_type(const ValueType& e, const ValueType& f, bool exact) {
  switch (e.kind) {
    case TypeKind::Own:
    case TypeKind::Borrow:
      if (f.kind != TypeKind::Own && f.kind != TypeKind::Borrow)
        return fail(std::string("expected `own` or `borrow`, found `") + kind_name(f.kind) + "`");
      if (exact && e.kind != f.kind)
        return fail(std::string("expected ") + (e.kind == TypeKind::Own ? "own" : "borrow") + ", found " +
                    (f.kind == TypeKind::Own ? "own" : "borrow"));
      // Resources are compared as references to the same description, so two resources with equal
      // names still differ.
      if (e.resource != f.resource) return fail(exact ? "resource types are not the same" : "resource type mismatch");
      return std::nullopt;
    default: break;
  }
  // Past this test both sides have the same kind, so the cases below may read the same fields of
  // each.
  if (e.kind != f.kind) return fail(kind_text(e.kind, f));
  switch (e.kind) {
    case TypeKind::List:
    case TypeKind::Option: return check_type(*e.elem, *f.elem, exact);
    case TypeKind::FixedList:
      if (e.length != f.length) return fail(kind_text(e.kind, f));
      return check_type(*e.elem, *f.elem, exact);
    case TypeKind::Map:
      if (auto m = check_type(*e.key, *f.key, exact)) return m;
      return check_type(*e.elem, *f.elem, exact);
    case TypeKind::Future:
    case TypeKind::Stream:
      // Two absent payloads match; one absent payload is a mismatch, caught here before either is
      // dereferenced.
      if (!e.elem || !f.elem) return (e.elem || f.elem) ? std::optional(fail(kind_text(e.kind, f))) : std::nullopt;
      return check_type(*e.elem, *f.elem, exact);
    case TypeKind::Tuple: return check_tuple(e.items, f.items, exact);
    case TypeKind::Record:
      if (e.fields.size() != f.fields.size())
        return fail("expected record of " + std::to_string(e.fields.size()) + " fields, found " +
                    std::to_string(f.fields.size()) + " fields");
      // Fields are matched by position, so the same fields in another order do not fit. The type
      // is compared before the name, which decides the text reported when both differ.
      for (size_t i = 0; i < e.fields.size(); ++i) {
        if (auto m = check_type(*e.fields[i].type, *f.fields[i].type, exact))
          return with_context(m, "type mismatch for field " + e.fields[i].name);
        if (e.fields[i].name != f.fields[i].name)
          return fail("expected record field named " + e.fields[i].name + ", found " + f.fields[i].name);
      }
      return std::nullopt;
    case TypeKind::Variant:
      if (e.cases.size() != f.cases.size())
        return fail("expected variant of " + std::to_string(e.cases.size()) + " cases, found " +
                    std::to_string(f.cases.size()) + " cases");
      for (size_t i = 0; i < e.cases.size(); ++i) {
        const Case& ec = e.cases[i];
        const Case& fc = f.cases[i];
        if (ec.name != fc.name) return fail("expected variant case named " + ec.name + ", found " + fc.name);
        if (ec.type && !fc.type) return fail("case `" + ec.name + "` has no type but one was expected");
        if (!ec.type && fc.type) return fail("case `" + ec.name + "` has a type but none was expected");
        // After the two tests above, either both cases have a type or neither has.
        if (ec.type)
          if (auto m = check_type(*ec.type, *fc.type, exact)) return with_context(m, "type mismatch for case " + ec.name);
      }
      return std::nullopt;
    case TypeKind::Enum:
      if (e.names.size() != f.names.size())
        return fail("expected enum of " + std::to_string(e.names.size()) + " names, found " +
                    std::to_string(f.names.size()) + " names");
      for (size_t i = 0; i < e.names.size(); ++i)
        if (e.names[i] != f.names[i]) return fail("expected enum case named " + e.names[i] + ", found " + f.names[i]);
      return std::nullopt;
    case TypeKind::Flags:
      if (e.names.size() != f.names.size())
        return fail("expected flags type with " + std::to_string(e.names.size()) + " names, found " +
                    std::to_string(f.names.size()) + " names");
      for (size_t i = 0; i < e.names.size(); ++i)
        if (e.names[i] != f.names[i]) return fail("expected flag named " + e.names[i] + ", found " + f.names[i]);
      return std::nullopt;
    case TypeKind::Result:
      if (auto m = check_result_part(e.ok, f.ok, "expected no `ok` type", exact)) return m;
      return check_result_part(e.err, f.err, "expected no `err` type", exact);
    default: return std::nullopt;  // primitives of the same kind
  }
}

std::optional<TypeMismatch> check_func(const FuncSignature& expected, const FuncSignature& found, bool exact) {
  // The rule runs one way: a provided async function may meet a declared synchronous one, but not
  // the reverse.
  if (found.async && !expected.async)
    return fail(
        "type mismatch with async: the import is declared as an asynchronous function but the host function "
        "blocks");
  if (auto m = check_tuple(expected.params, found.params, exact)) return with_context(m, "type mismatch with parameters");
  // The optional result becomes a list of zero or one types, so a missing result shows up as a
  // difference in tuple length.
  std::vector<TypeRef> er, fr;
  if (expected.result) er.push_back(*expected.result);
  if (found.result) fr.push_back(*found.result);
  if (auto m = check_tuple(er, fr, exact)) return with_context(m, "type mismatch with results");
  return std::nullopt;
}

}  // namespace wasm::component
