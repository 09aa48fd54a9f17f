// The component binary format into the definitions of `ast::Component`:
// the preamble, each section in order, nested components recursively and
// core modules kept as bytes for the core engine. Structural faults only;
// indices and types are the validator's.
#include "component/ast.hpp"
#include "component/names.hpp"

#include "module.hpp"
#include "reader.hpp"

namespace wasm::component::ast {

using detail::malformed;
using detail::Reader;

const char* sort_name(Sort sort) {
  switch (sort) {
    case Sort::CoreFunc: return "core func";
    case Sort::CoreTable: return "core table";
    case Sort::CoreMemory: return "core memory";
    case Sort::CoreGlobal: return "core global";
    case Sort::CoreTag: return "core tag";
    case Sort::CoreType: return "core type";
    case Sort::CoreModule: return "core module";
    case Sort::CoreInstance: return "core instance";
    case Sort::Func: return "func";
    case Sort::Value: return "value";
    case Sort::Type: return "type";
    case Sort::Component: return "component";
    case Sort::Instance: return "instance";
  }
  // Reached only for a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new sort lacks a name.
  return "?";
}

// Bytes 4 and 5, the version, are left out, so a component of an unknown version is still
// recognised and the decoder can name the real fault. A core module has zero in byte 6 and is
// turned down here.
bool is_component(std::span<const uint8_t> bytes) {
  return bytes.size() >= 8 && bytes[0] == 0 && bytes[1] == 'a' && bytes[2] == 's' && bytes[3] == 'm' &&
         bytes[6] == 0x01 && bytes[7] == 0x00;
}

namespace {

// Nesting of components and types is bounded so hostile input cannot
// exhaust the native stack.
constexpr int max_depth = 100;

// One object decodes the whole binary, nested components included. Each method consumes its
// construct from the reader and reports faults through `malformed` or `detail::invalid`, which do
// not return; that is why many branches end without a return or break.
struct Decoder {
  // Only ever set, never cleared, and set as soon as an async construct is met, whether or not
  // anything refers to it.
  bool& uses_async;
  int depth = 0;

  void deeper() {
    // The level count covers nested components, type declaration lists and core module types
    // together; level 101 is refused. Each call needs a matching decrement on the normal way out.
    // A throw ends the whole decoding, so the count need not be restored then.
    if (++depth > max_depth) malformed("components or types nested too deeply");
  }

  Sort core_sort(Reader& r) {
    switch (uint8_t b = r.u8()) {
      case 0x00: return Sort::CoreFunc;
      case 0x01: return Sort::CoreTable;
      case 0x02: return Sort::CoreMemory;
      case 0x03: return Sort::CoreGlobal;
      case 0x04: return Sort::CoreTag;
      case 0x10: return Sort::CoreType;
      case 0x11: return Sort::CoreModule;
      case 0x12: return Sort::CoreInstance;
      default: malformed("invalid core sort 0x" + detail::hex(b));
    }
  }
  // Core sorts take two bytes here, a 0x00 prefix and the core sort: 0x00 0x11 is a core module,
  // while a component function is the single byte 0x01.
  Sort sort(Reader& r) {
    switch (uint8_t b = r.u8()) {
      case 0x00: return core_sort(r);
      case 0x01: return Sort::Func;
      case 0x02: return Sort::Value;
      case 0x03: return Sort::Type;
      case 0x04: return Sort::Component;
      case 0x05: return Sort::Instance;
      default: malformed("invalid sort 0x" + detail::hex(b));
    }
  }
  SortIdx sort_idx(Reader& r) {
    Sort s = sort(r);
    return SortIdx{s, r.u32()};
  }
  // For places where only core items can stand and the 0x00 prefix is therefore left out: core
  // function 5 is 0x00 0x05 here but 0x00 0x00 0x05 through `sort_idx`.
  SortIdx core_sort_idx(Reader& r) {
    Sort s = core_sort(r);
    return SortIdx{s, r.u32()};
  }

  // Names carry an optional list of attributes (implements, version
  // suffix, external id), which change nothing at run time.
  // The last name's `implements` attribute, checked once the kind of the
  // item it stands on is read (`implemented`).
  std::optional<std::string> implements_;

  // Prefixes 0x00 and 0x01 are read alike, and only 0x02 brings an attribute list. The
  // `implements` value is held for one name only, so `implemented` has to be called before the
  // next name is read.
  std::string extern_name(Reader& r) {
    uint8_t b = r.u8();
    if (b > 0x02) malformed("invalid name prefix 0x" + detail::hex(b));
    std::string n = r.name();
    // Cleared for every name, otherwise an attribute of an earlier name would be checked against
    // this one.
    implements_.reset();
    if (b == 0x02) {
      uint32_t count = r.u32();
      // Indexed by the attribute code, which the range check in the loop keeps within these three
      // elements.
      bool seen[3] = {false, false, false};
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t k = r.u8();
        if (k > 0x02) malformed("invalid name attribute 0x" + detail::hex(k));
        if (seen[k]) detail::invalid("name attribute given twice");
        seen[k] = true;
        // The value is read for every attribute, even one that is then dropped, because the reader
        // has to move past it.
        std::string value = r.name();
        if (k == 0x00) implements_ = std::move(value);
      }
    }
    return n;
  }
  // Called once the item's kind is known, since the name check needs to be told whether the item
  // is an instance. Without the attribute there is nothing to check.
  void implemented(const std::string& name, bool instance) {
    if (!implements_) return;
    if (auto e = names::check_implements(name, *implements_, instance)) detail::invalid(*e);
  }

  // Judges a byte without reading anything, so it serves both `valtype`, which only peeks at the
  // byte, and `defvaltype`, whose byte is already consumed.
  std::optional<TypeKind> primitive(uint8_t b) {
    switch (b) {
      case 0x7f: return TypeKind::Bool;
      case 0x7e: return TypeKind::S8;
      case 0x7d: return TypeKind::U8;
      case 0x7c: return TypeKind::S16;
      case 0x7b: return TypeKind::U16;
      case 0x7a: return TypeKind::S32;
      case 0x79: return TypeKind::U32;
      case 0x78: return TypeKind::S64;
      case 0x77: return TypeKind::U64;
      case 0x76: return TypeKind::F32;
      case 0x75: return TypeKind::F64;
      case 0x74: return TypeKind::Char;
      case 0x73: return TypeKind::String;
      case 0x64: uses_async = true; return TypeKind::ErrorContext;
      default: return std::nullopt;
    }
  }

  ValTypeRef valtype(Reader& r) {
    // The byte is peeked at because it may be a whole primitive or the start of a type index. The
    // two can't collide: one byte from 0x40 to 0x7f is a negative s33, so index 100 is not written
    // 0x64 but 0xe4 0x00.
    const uint8_t* at = r.pos();
    // Has to come before the byte is looked at, as at the end of the input there is none.
    if (r.done()) r.fail_end();
    uint8_t b = *at;
    if (auto k = primitive(b)) {
      r.u8();
      return ValTypeRef{true, *k, 0};
    }
    int64_t v = r.s33();
    // A negative number that is no primitive lands here. 0x70, the list constructor, is one:
    // compound types are not written inline but referred to by index.
    if (v < 0) malformed("invalid value type 0x" + detail::hex(b));
    // The kind is a filler, as the false first member marks this as an index. A non-negative s33
    // fits 32 bits, so the cast loses nothing.
    return ValTypeRef{false, TypeKind::Bool, static_cast<uint32_t>(v)};
  }
  std::optional<ValTypeRef> opt_valtype(Reader& r) {
    uint8_t b = r.u8();
    if (b == 0x00) return std::nullopt;
    if (b != 0x01) malformed("invalid optional 0x" + detail::hex(b));
    return valtype(r);
  }
  std::string label(Reader& r) { return r.name(); }

  // The caller has already read the leading byte `b`; only what follows it is still in the reader.
  DefValType defvaltype(uint8_t b, Reader& r) {
    DefValType t;
    if (auto k = primitive(b)) {
      t.kind = *k;
      return t;
    }
    switch (b) {
      case 0x72: {
        t.kind = TypeKind::Record;
        // The count comes from the input and nothing is reserved for it, so an absurd count runs
        // into the end of the reader instead of causing a huge allocation.
        uint32_t n = r.u32();
        for (uint32_t i = 0; i < n; ++i) {
          // Read in a statement of its own: the order in which function arguments are evaluated is
          // unspecified, so with both reads inside the call the type could be read before the
          // label.
          std::string l = label(r);
          t.fields.emplace_back(std::move(l), valtype(r));
        }
        if (n == 0) detail::invalid("record type must have at least one field");
        return t;
      }
      case 0x71: {
        t.kind = TypeKind::Variant;
        uint32_t n = r.u32();
        for (uint32_t i = 0; i < n; ++i) {
          std::string l = label(r);
          auto p = opt_valtype(r);
          // Every case ends with a fixed 0x00 byte after its optional payload.
          if (r.u8() != 0x00) malformed("invalid variant case");
          t.cases.emplace_back(std::move(l), p);
        }
        if (n == 0) detail::invalid("variant type must have at least one case");
        return t;
      }
      case 0x70: t.kind = TypeKind::List; t.elem = valtype(r); return t;
      case 0x67:
        t.kind = TypeKind::FixedList;
        t.elem = valtype(r);
        t.length = r.u32();
        if (t.length == 0) detail::invalid("fixed-length list must have a length greater than zero");
        return t;
      case 0x6f: {
        t.kind = TypeKind::Tuple;
        uint32_t n = r.u32();
        for (uint32_t i = 0; i < n; ++i) t.items.push_back(valtype(r));
        if (n == 0) detail::invalid("tuple type must have at least one type");
        return t;
      }
      case 0x6e:
      case 0x6d: {
        // Flags and enums have the same encoding, a count and that many labels, and differ only in
        // the leading byte and in the limits on the count.
        t.kind = b == 0x6e ? TypeKind::Flags : TypeKind::Enum;
        uint32_t n = r.u32();
        for (uint32_t i = 0; i < n; ++i) t.names.push_back(label(r));
        if (n == 0) detail::invalid(b == 0x6e ? "flags must have at least one entry" : "enum type must have at least one variant");
        // With at most 32 flags a value fits one 32-bit core integer.
        if (b == 0x6e && n > 32) detail::invalid("cannot have more than 32 flags");
        return t;
      }
      case 0x6b: t.kind = TypeKind::Option; t.elem = valtype(r); return t;
      case 0x6a:
        t.kind = TypeKind::Result;
        // The two optional types follow one another, ok before err, and separate statements keep
        // that order. Both may be absent.
        t.ok = opt_valtype(r);
        t.err = opt_valtype(r);
        return t;
      // Own and borrow are followed by a plain type index. Whether it names a resource is not
      // checked here.
      case 0x69: t.kind = TypeKind::Own; t.resource = r.u32(); return t;
      case 0x68: t.kind = TypeKind::Borrow; t.resource = r.u32(); return t;
      case 0x66:
        uses_async = true;
        t.kind = TypeKind::Stream;
        t.elem = opt_valtype(r);
        // A stream of characters would split text at arbitrary points.
        if (t.elem && t.elem->primitive && t.elem->kind == TypeKind::Char)
          detail::invalid("`stream<char>` is not valid at this time");
        return t;
      case 0x65: uses_async = true; t.kind = TypeKind::Future; t.elem = opt_valtype(r); return t;
      case 0x63:
        t.kind = TypeKind::Map;
        // Any value type is accepted as the key at this stage.
        t.key = valtype(r);
        t.elem = valtype(r);
        return t;
      default: malformed("invalid leading byte (0x" + detail::hex(b) + ") for component defined type");
    }
  }

  FuncTypeDef functype(Reader& r, bool async) {
    FuncTypeDef f;
    f.async = async;
    if (async) uses_async = true;
    uint32_t n = r.u32();
    for (uint32_t i = 0; i < n; ++i) {
      std::string l = label(r);
      f.params.emplace_back(std::move(l), valtype(r));
    }
    // 0x00 is followed by the result type. 0x01 must be followed by 0x00, so 0x01 0x00 is the only
    // spelling of a function without a result.
    uint8_t b = r.u8();
    if (b == 0x00) {
      f.result = valtype(r);
    } else if (b == 0x01) {
      if (r.u8() != 0x00) malformed("invalid function result list");
    } else {
      malformed("invalid function result list");
    }
    return f;
  }

  ExternDesc externdesc(Reader& r) {
    ExternDesc d;
    switch (uint8_t b = r.u8()) {
      case 0x00:
        // The core prefix is followed by a core sort, and a module (0x11) is the only one that can
        // be described here.
        if (r.u8() != 0x11) malformed("invalid extern type");
        d.kind = ExternDesc::Kind::CoreModule;
        d.index = r.u32();
        return d;
      case 0x01: d.kind = ExternDesc::Kind::Func; d.index = r.u32(); return d;
      case 0x02:
        d.kind = ExternDesc::Kind::Value;
        // A value is bound either to an existing value by its index (0x00) or to a value type
        // (0x01).
        if (uint8_t k = r.u8(); k == 0x00) {
          d.index = r.u32();
        } else if (k == 0x01) {
          d.value_type = true;
          d.value = valtype(r);
        } else {
          malformed("invalid value bound");
        }
        return d;
      case 0x03:
        d.kind = ExternDesc::Kind::Type;
        // 0x00 makes the type equal to an existing one, whose index follows. 0x01 stands for some
        // resource type and has nothing after it.
        if (uint8_t k = r.u8(); k == 0x00) {
          d.index = r.u32();
        } else if (k == 0x01) {
          d.sub_resource = true;
        } else {
          malformed("invalid type bound");
        }
        return d;
      case 0x04: d.kind = ExternDesc::Kind::Component; d.index = r.u32(); return d;
      case 0x05: d.kind = ExternDesc::Kind::Instance; d.index = r.u32(); return d;
      default: malformed("invalid extern type 0x" + detail::hex(b));
    }
  }

  Alias alias(Reader& r) {
    Alias a;
    // The sort stands before the target kind, so it is read first for all three forms.
    a.sort = sort(r);
    switch (uint8_t b = r.u8()) {
      case 0x00:
        a.kind = Alias::Kind::InstanceExport;
        a.instance = r.u32();
        a.name = r.name();
        return a;
      case 0x01:
        a.kind = Alias::Kind::CoreInstanceExport;
        a.instance = r.u32();
        a.name = r.name();
        return a;
      case 0x02:
        a.kind = Alias::Kind::Outer;
        // `count` says how many enclosing levels to go outwards and `index` picks the item there.
        // Neither is checked here.
        a.count = r.u32();
        a.index = r.u32();
        return a;
      default: malformed("invalid alias target 0x" + detail::hex(b));
    }
  }

  // `type_index` is written only for functions and tags, which refer to a function type; for the
  // other kinds it keeps the value the caller gave it.
  ExternType core_externtype(Reader& r, ExternKind& kind, uint32_t& type_index) {
    ExternType t;
    auto limits = [&](bool memory) {
      uint8_t flags = r.u8();
      if (flags > (memory ? 0x07 : 0x05)) malformed("integer too large");
      Limits l;
      bool is64 = flags & 0x04;
      // Bit 0x04 of the flags makes the bounds 64 bits wide and bit 0x01 says that a maximum
      // follows. Flags 0x05 thus mean two 64-bit numbers, the minimum first.
      l.min = is64 ? r.u64() : r.u32();
      if (flags & 0x01) l.max = is64 ? r.u64() : r.u32();
      return std::pair(l, is64);
    };
    switch (uint8_t b = r.u8()) {
      case 0x00: kind = ExternKind::func; type_index = r.u32(); t.kind = kind; return t;
      case 0x01: {
        kind = ExternKind::table;
        t.kind = kind;
        // A table gives its element type before its limits.
        t.table.elem = detail::read_valtype(r);
        t.table.limits = limits(false).first;
        return t;
      }
      case 0x02: {
        kind = ExternKind::memory;
        t.kind = kind;
        auto [l, is64] = limits(true);
        t.memory.limits = l;
        t.memory.index64 = is64;
        return t;
      }
      case 0x03:
        kind = ExternKind::global;
        t.kind = kind;
        t.global.type = detail::read_valtype(r);
        // `m` stays in scope in the else branch, which is reached only with 0 or 1.
        if (uint8_t m = r.u8(); m > 1) malformed("malformed mutability");
        else t.global.mut = m == 1;
        return t;
      case 0x04:
        // Tags are declared with their function type.
        if (r.u8() != 0x00) malformed("invalid tag attribute");
        kind = wasm::detail::tag_kind;
        type_index = r.u32();
        t.kind = kind;
        return t;
      default: malformed("invalid core extern type 0x" + detail::hex(b));
    }
  }

  std::shared_ptr<CoreTypeDef> core_type(Reader& r) {
    auto t = std::make_shared<CoreTypeDef>();
    uint8_t b = r.u8();
    // A subtype (0x00 0x50 non-final, 0x4f final) without supertypes over a
    // function type is that function type; the rest of the garbage-collected
    // type system is beyond this engine.
    if (b == 0x00 || b == 0x4f) {
      // A bare 0x50 already stands for a module type, so a non-final subtype carries the 0x00
      // prefix. For 0x4f the condition stops at its left side and no further byte is read.
      if (b == 0x00 && r.u8() != 0x50) malformed("invalid core subtype");
      // This is the number of supertypes, of which only zero is accepted.
      if (r.u32() != 0) detail::invalid("garbage-collected core types are not supported");
      // Replaces the leading byte with that of the inner type, so a function type goes on to the
      // ordinary branch below.
      b = r.u8();
      if (b != 0x60) detail::invalid("garbage-collected core types are not supported");
    }
    if (b == 0x60) {
      uint32_t n = r.u32();
      for (uint32_t i = 0; i < n; ++i) t->func.params.push_back(detail::read_valtype(r));
      n = r.u32();
      for (uint32_t i = 0; i < n; ++i) t->func.results.push_back(detail::read_valtype(r));
      return t;
    }
    if (b == 0x50) {
      // Bounds the recursion through a type declaration inside this module type; the decrement
      // after the loop pairs with it.
      deeper();
      t->module = true;
      uint32_t n = r.u32();
      for (uint32_t i = 0; i < n; ++i) {
        CoreModuleDecl d;
        switch (uint8_t k = r.u8()) {
          case 0x00:
            d.kind = CoreModuleDecl::Kind::Import;
            d.module = r.name();
            d.name = r.name();
            d.extern_type = core_externtype(r, d.extern_kind, d.type_index);
            break;
          case 0x01:
            d.kind = CoreModuleDecl::Kind::Type;
            d.type = core_type(r);
            // A nested module type is refused only after it has been decoded, so until then the
            // depth limit is what stops a long chain of them.
            if (d.type->module) detail::invalid("a module type cannot declare a module type");
            break;
          case 0x02:
            d.kind = CoreModuleDecl::Kind::Alias;
            // The sole alias form allowed is a core type (0x10) from an outer scope (0x01). The
            // `||` fixes the order in which the two bytes are read.
            if (r.u8() != 0x10 || r.u8() != 0x01) malformed("invalid core alias");
            d.outer_count = r.u32();
            d.outer_index = r.u32();
            break;
          case 0x03:
            d.kind = CoreModuleDecl::Kind::Export;
            d.name = r.name();
            d.extern_type = core_externtype(r, d.extern_kind, d.type_index);
            break;
          default: malformed("invalid module type declaration 0x" + detail::hex(k));
        }
        t->decls.push_back(std::move(d));
      }
      --depth;
      return t;
    }
    // These bytes do start known core types, so they are reported as unsupported and not as
    // malformed.
    if (b == 0x4e || b == 0x5e || b == 0x5f) detail::invalid("garbage-collected core types are not supported");
    malformed("invalid core type 0x" + detail::hex(b));
  }

  // Reads the body of a component or instance type; `component` is true for the former, which
  // alone may declare imports. It and `type` call each other, and the depth count taken here
  // bounds that recursion.
  std::vector<Decl> decls(Reader& r, bool component) {
    deeper();
    std::vector<Decl> out;
    uint32_t n = r.u32();
    for (uint32_t i = 0; i < n; ++i) {
      Decl d;
      uint8_t k = r.u8();
      switch (k) {
        case 0x00: d.kind = Decl::Kind::CoreType; d.core_type = core_type(r); break;
        case 0x01:
          d.kind = Decl::Kind::Type;
          d.type = type(r);
          break;
        case 0x02: d.kind = Decl::Kind::Alias; d.alias = alias(r); break;
        case 0x03:
          if (!component) malformed("invalid instance type declaration 0x03");
          d.kind = Decl::Kind::Import;
          d.name = extern_name(r);
          d.desc = externdesc(r);
          // Only the descriptor tells whether the name stands on an instance, so the check follows
          // it.
          implemented(d.name, d.desc.kind == ExternDesc::Kind::Instance);
          break;
        case 0x04:
          d.kind = Decl::Kind::Export;
          d.name = extern_name(r);
          d.desc = externdesc(r);
          implemented(d.name, d.desc.kind == ExternDesc::Kind::Instance);
          break;
        default: malformed("invalid type declaration 0x" + detail::hex(k));
      }
      out.push_back(std::move(d));
    }
    --depth;
    return out;
  }

  std::shared_ptr<TypeDef> type(Reader& r) {
    auto t = std::make_shared<TypeDef>();
    uint8_t b = r.u8();
    switch (b) {
      case 0x40:
      case 0x43:
        t->kind = TypeDef::Kind::Func;
        t->func = functype(r, b == 0x43);
        return t;
      case 0x41:
        t->kind = TypeDef::Kind::Component;
        t->decls = decls(r, true);
        return t;
      case 0x42:
        t->kind = TypeDef::Kind::Instance;
        t->decls = decls(r, false);
        return t;
      case 0x3f: {
        t->kind = TypeDef::Kind::Resource;
        t->rep = detail::read_valtype(r);
        // The destructor is optional: 0x01 is followed by its function index and 0x00 by nothing.
        uint8_t o = r.u8();
        if (o == 0x01)
          t->dtor = r.u32();
        else if (o != 0x00)
          malformed("invalid resource destructor");
        return t;
      }
      default:
        // A byte that starts no function, component, instance or resource type must start a value
        // type. It is handed on because it has been read already.
        t->kind = TypeDef::Kind::Value;
        t->value = defvaltype(b, r);
        return t;
    }
  }

  // An option that is not given stays unset, so later code can tell it from one that was written
  // out.
  CanonOpts opts(Reader& r) {
    CanonOpts o;
    uint32_t n = r.u32();
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t k = r.u8();
      // Must be called before the option is stored, because it judges by whether a value is
      // already there.
      auto once = [&](bool taken, const char* what) {
        if (taken) detail::invalid(std::string("canonical option `") + what + "` is specified more than once");
      };
      switch (k) {
        case 0x00:
        case 0x01:
        case 0x02:
          // Any second encoding is refused, even the same one again.
          if (o.encoding) detail::invalid("canonical encoding option `" + std::string(k == 0 ? "utf8" : k == 1 ? "utf16" : "latin1-utf16") + "` conflicts with option `" +
                                          std::string(*o.encoding == StringEncoding::Utf8 ? "utf8" : *o.encoding == StringEncoding::Utf16 ? "utf16" : "latin1-utf16") + "`");
          // The cast relies on StringEncoding listing Utf8, Utf16 and Latin1Utf16 in the order of
          // the codes 0, 1 and 2.
          o.encoding = static_cast<StringEncoding>(k);
          break;
        case 0x03: once(o.memory.has_value(), "memory"); o.memory = r.u32(); break;
        case 0x04: once(o.realloc.has_value(), "realloc"); o.realloc = r.u32(); break;
        case 0x05: once(o.post_return.has_value(), "post-return"); o.post_return = r.u32(); break;
        case 0x06: once(o.async, "async"); o.async = true; uses_async = true; break;
        case 0x07: once(o.callback.has_value(), "callback"); o.callback = r.u32(); uses_async = true; break;
        default: malformed("invalid canonical option 0x" + detail::hex(k));
      }
    }
    return o;
  }

  Canon canon(Reader& r) {
    Canon c;
    // The raw code is kept beside the operation, since all the concurrency builtins share one
    // operation and only the code tells them apart.
    c.code = r.u8();
    switch (c.code) {
      case 0x00:
        if (r.u8() != 0x00) malformed("invalid canonical lift");
        c.op = Canon::Op::Lift;
        c.func = r.u32();
        c.opts = opts(r);
        // The type index of a lift comes after its options, so the order of these reads is fixed
        // by the format.
        c.type = r.u32();
        return c;
      case 0x01:
        if (r.u8() != 0x00) malformed("invalid canonical lower");
        c.op = Canon::Op::Lower;
        c.func = r.u32();
        c.opts = opts(r);
        return c;
      case 0x02: c.op = Canon::Op::ResourceNew; c.type = r.u32(); return c;
      case 0x03: c.op = Canon::Op::ResourceDrop; c.type = r.u32(); return c;
      case 0x04: c.op = Canon::Op::ResourceRep; c.type = r.u32(); return c;
      default: break;
    }
    // Everything else belongs to component-model concurrency (tasks,
    // subtasks, streams, futures, waitables, error contexts, threads):
    // decoded so the component can be recognised, never run.
    c.op = Canon::Op::Async;
    uses_async = true;
    // The operands have to be read in full even where the values are dropped, because the next
    // definition of the section starts right after them.
    switch (c.code) {
      case 0x05: case 0x0d: case 0x1e: case 0x1f: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26: case 0x28:
        return c;
      case 0x09: {
        // The result has the same form as in a function type: 0x00 and a type, or 0x01 0x00 for
        // none.
        uint8_t b = r.u8();
        if (b == 0x00) valtype(r);
        else if (b != 0x01 || r.u8() != 0x00) malformed("invalid result list");
        c.opts = opts(r);
        return c;
      }
      case 0x0a: case 0x0b: detail::read_valtype(r); r.u32(); return c;
      case 0x06: case 0x0c: case 0x29: case 0x2a: case 0x2b: case 0x2c: case 0x2d:
        if (r.u8() > 1) malformed("invalid flag");
        return c;
      case 0x0e: case 0x13: case 0x14: case 0x15: case 0x1a: case 0x1b: c.type = r.u32(); return c;
      case 0x0f: case 0x10: case 0x16: case 0x17: c.type = r.u32(); c.opts = opts(r); return c;
      case 0x11: case 0x12: case 0x18: case 0x19:
        c.type = r.u32();
        if (r.u8() > 1) malformed("invalid flag");
        return c;
      case 0x1c: case 0x1d: c.opts = opts(r); return c;
      case 0x20: case 0x21:
        if (r.u8() > 1) malformed("invalid flag");
        r.u32();
        return c;
      case 0x27: r.u32(); r.u32(); return c;
      case 0x40: r.u8(); r.u32(); return c;
      case 0x41: r.u8(); r.u32(); r.u32(); return c;
      case 0x42: r.u8(); return c;
      default: malformed("invalid leading byte (0x" + detail::hex(c.code) + ") for canonical function");
    }
  }

  // Used for the root and again for each nested component, which begins with a preamble of its
  // own. Definitions of all sections go into the one list `out.defs` in the order they appear in
  // the binary; a section kind may occur several times.
  void component(Reader& r, Component& out) {
    const uint8_t* start = r.pos();
    if (r.left() < 8) malformed("unexpected end");
    const uint8_t* pre = r.bytes(8);
    if (pre[0] != 0 || pre[1] != 'a' || pre[2] != 's' || pre[3] != 'm') malformed("magic header not detected");
    // Checked before the version, so that a core module, whose bytes 4 to 7 are 01 00 00 00, is
    // told it is not a component and not that its version is unknown.
    if (pre[6] != 0x01 || pre[7] != 0x00) malformed("not a component: the layer field is not 1");
    if (pre[4] != 0x0d || pre[5] != 0x00) malformed("unknown binary version");
    (void)start;
    while (!r.done()) {
      uint8_t id = r.u8();
      uint32_t size = r.u32();
      // The size is compared with what is left before the section is cut out, so the part can't
      // reach past the input.
      if (r.left() < size) malformed("section size mismatch: unexpected end");
      // Each section is decoded from a reader of its own, so a definition that runs past the
      // section's end fails there and does not eat into the next section.
      Reader s = r.part(size);
      switch (id) {
        case 0:  // custom sections are skipped whole
          // The name must still be readable. The rest is consumed unread so that the check for
          // leftover bytes after the switch passes.
          s.name();
          s.bytes(s.left());
          break;
        case 1: {
          CoreModuleBytes m;
          // The bytes are copied, so the result does not depend on the caller's buffer. They are
          // not examined here, not even the module's preamble.
          m.bytes.assign(s.pos(), s.end());
          s.bytes(s.left());
          out.defs.emplace_back(std::move(m));
          break;
        }
        case 2: {
          uint32_t n = s.u32();
          for (uint32_t i = 0; i < n; ++i) {
            CoreInstanceDef d;
            uint8_t k = s.u8();
            // 0x00 instantiates a module with named arguments; 0x01 makes an instance out of
            // existing core items under given names and instantiates nothing.
            if (k == 0x00) {
              d.module = s.u32();
              uint32_t m = s.u32();
              for (uint32_t j = 0; j < m; ++j) {
                std::string name = s.name();
                // An argument of a core instantiation must itself be a core instance, whose sort
                // byte is 0x12.
                if (s.u8() != 0x12) malformed("invalid core instantiation argument");
                d.args.emplace_back(std::move(name), s.u32());
              }
            } else if (k == 0x01) {
              d.instantiate = false;
              uint32_t m = s.u32();
              for (uint32_t j = 0; j < m; ++j) {
                std::string name = s.name();
                d.exports.emplace_back(std::move(name), core_sort_idx(s));
              }
            } else {
              malformed("invalid core instance 0x" + detail::hex(k));
            }
            out.defs.emplace_back(std::move(d));
          }
          break;
        }
        case 3: {
          uint32_t n = s.u32();
          for (uint32_t i = 0; i < n; ++i) out.defs.emplace_back(core_type(s));
          break;
        }
        case 4: {
          // The preamble and sections of the nested component are this section's content, so the
          // recursive call reads from `s` and ends with it.
          deeper();
          auto c = std::make_shared<Component>();
          component(s, *c);
          --depth;
          out.defs.emplace_back(std::move(c));
          break;
        }
        case 5: {
          uint32_t n = s.u32();
          for (uint32_t i = 0; i < n; ++i) {
            InstanceDef d;
            uint8_t k = s.u8();
            if (k == 0x00) {
              d.component = s.u32();
              uint32_t m = s.u32();
              for (uint32_t j = 0; j < m; ++j) {
                // Argument names are plain names, whereas the exports in the branch below take
                // prefixed names that can carry attributes.
                std::string name = s.name();
                d.args.emplace_back(std::move(name), sort_idx(s));
              }
            } else if (k == 0x01) {
              d.instantiate = false;
              uint32_t m = s.u32();
              for (uint32_t j = 0; j < m; ++j) {
                std::string name = extern_name(s);
                // The item is read before the attribute check, which needs its sort.
                SortIdx item = sort_idx(s);
                implemented(name, item.sort == Sort::Instance);
                d.exports.emplace_back(std::move(name), item);
              }
            } else {
              malformed("invalid instance 0x" + detail::hex(k));
            }
            out.defs.emplace_back(std::move(d));
          }
          break;
        }
        case 6: {
          uint32_t n = s.u32();
          for (uint32_t i = 0; i < n; ++i) out.defs.emplace_back(alias(s));
          break;
        }
        case 7: {
          uint32_t n = s.u32();
          for (uint32_t i = 0; i < n; ++i) out.defs.emplace_back(type(s));
          break;
        }
        case 8: {
          uint32_t n = s.u32();
          for (uint32_t i = 0; i < n; ++i) out.defs.emplace_back(canon(s));
          break;
        }
        // No break is needed, as the call throws.
        case 9: detail::invalid("start functions of components are not supported (value definitions)");
        case 10: {
          uint32_t n = s.u32();
          for (uint32_t i = 0; i < n; ++i) {
            Import im;
            im.name = extern_name(s);
            im.desc = externdesc(s);
            implemented(im.name, im.desc.kind == ExternDesc::Kind::Instance);
            out.defs.emplace_back(std::move(im));
          }
          break;
        }
        case 11: {
          uint32_t n = s.u32();
          for (uint32_t i = 0; i < n; ++i) {
            Export ex;
            ex.name = extern_name(s);
            ex.item = sort_idx(s);
            implemented(ex.name, ex.item.sort == Sort::Instance);
            // An export may state a type for its item: 0x01 is followed by the descriptor and 0x00
            // by nothing. The `implements` check above goes by the sort of the item itself, not by
            // this descriptor.
            uint8_t o = s.u8();
            if (o == 0x01)
              ex.desc = externdesc(s);
            else if (o != 0x00)
              malformed("invalid optional extern type");
            out.defs.emplace_back(std::move(ex));
          }
          break;
        }
        case 12: detail::invalid("value definitions are not supported");
        default: malformed("unknown section id 0x" + detail::hex(id));
      }
      // Catches a section whose count is too small for its size: 5 bytes that begin with a count
      // of zero leave 4 unread and are refused.
      if (!s.done()) malformed("section size mismatch");
    }
  }
};

}  // namespace

std::shared_ptr<Component> decode(std::span<const uint8_t> bytes) {
  auto out = std::make_shared<Component>();
  // The component loop runs until this reader is used up, so bytes after the last section are
  // taken as another section and are not ignored.
  Reader r(bytes.data(), bytes.data() + bytes.size());
  // The decoder is bound to the root's flag. A nested component's own `uses_async` is not written,
  // so only the root's may be asked.
  Decoder d{out->uses_async};
  d.component(r, *out);
  // Nested components share the flag: any async construct anywhere counts.
  return out;
}

}  // namespace wasm::component::ast
