// Serialised modules: a header naming the format and the engine
// fingerprint, the pre-decoded module field by field, and a SHA-256 digest
// over everything before it. One visitor per struct lists its fields, so
// writing and reading cannot drift apart; a field added to a struct in
// module.hpp is one line in its visitor below.
#include "serialize.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "opcodes.hpp"
#include "runtime.hpp"
#include "sha256.hpp"

namespace wasm::detail {

// ------------------------------------------------------------ fingerprint

namespace {

// Bumped whenever the serialised layout or the meaning of translated code
// changes in a way the rest of the fingerprint would not show.
constexpr int format_version = 12;

constexpr uint8_t magic[8] = {0x00, 't', 'v', 'w', 'm', 'o', 'd', 0x01};
constexpr size_t digest_size = 32;

}  // namespace

uint64_t fnv1a64(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// A new switch in Features must join the fingerprint below.
static_assert(sizeof(Features) == 8, "Features changed: add the new switch to engine_fingerprint()");

std::string engine_fingerprint(const Config& config) {
  // The stack budget is read when a call starts, not built into code, so
  // engines differing only there share compiled modules. The proposals
  // count: a module one engine accepted may use what another refuses.
  const Features& f = config.features;
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "tolvane-wasm format %d; ops %u/%016llx; ins %zu; fuel %d; epoch %d; nans %d; "
                "features %d%d%d%d%d%d%d%d; %s",
                format_version, static_cast<unsigned>(op_count),
                static_cast<unsigned long long>(fnv1a64(op_names)), sizeof(Ins), config.fuel ? 1 : 0,
                config.epoch ? 1 : 0, config.canonicalize_nans ? 1 : 0, f.simd, f.multi_value, f.bulk_memory,
                f.tail_call, f.exceptions, f.multi_memory, f.memory64, f.extended_const,
                std::endian::native == std::endian::little ? "le" : "be");
  return buf;
}

// ------------------------------------------------------------ archives

namespace {

// Field lists. Each is used for writing and for reading. A pointer into
// the module's `bytes` travels as an offset: `ar.bytes_at(pointer, size)`
// for a pointer with a size, `ar.range(begin, end)` for a pair.
template <class Ar> void fields(Ar& ar, FuncType& t) { ar(t.params); ar(t.results); }
template <class Ar> void fields(Ar& ar, Limits& l) { ar(l.min); ar(l.max); }
template <class Ar> void fields(Ar& ar, MemoryType& t) { ar(t.limits); ar(t.index64); }
template <class Ar> void fields(Ar& ar, TableType& t) { ar(t.elem); ar(t.limits); }
template <class Ar> void fields(Ar& ar, GlobalType& t) { ar(t.type); ar(t.mut); }
template <class Ar> void fields(Ar& ar, ConstExpr& e) { ar(e.kind); ar(e.bits); ar(e.v128); ar(e.type); ar(e.ops); }
template <class Ar> void fields(Ar& ar, Import& i) {
  ar(i.module); ar(i.name); ar(i.kind); ar(i.type_index); ar(i.table); ar(i.memory); ar(i.global);
}
template <class Ar> void fields(Ar& ar, GlobalDef& g) { ar(g.type); ar(g.init); }
template <class Ar> void fields(Ar& ar, ExportDef& e) { ar(e.name); ar(e.kind); ar(e.index); }
template <class Ar> void fields(Ar& ar, ElemSegment& s) { ar(s.mode); ar(s.type); ar(s.table); ar(s.offset); ar(s.items); }
template <class Ar> void fields(Ar& ar, DataSegment& d) {
  ar(d.active); ar(d.memory); ar(d.offset); ar(d.size);
  ar.bytes_at(d.bytes, d.size);
}
template <class Ar> void fields(Ar& ar, Ins& i) { ar(i.op); ar(i.x); ar(i.a); ar(i.b); ar(i.c); ar(i.imm); }
template <class Ar> void fields(Ar& ar, Code& c) {
  ar(c.locals);
  ar.range(c.body, c.body_end);
  ar(c.ins); ar(c.v128_consts); ar(c.param_slots); ar(c.local_slots); ar(c.max_slots); ar(c.result_slots);
}
// `type_ids` is not written: the ids are this process's and are made anew
// from `types` on reading.
template <class Ar> void fields(Ar& ar, ModuleData& m) {
  ar(m.bytes); ar(m.types); ar(m.imports); ar(m.funcs); ar(m.tables); ar(m.memories); ar(m.globals);
  ar(m.global_defs); ar(m.exports); ar(m.start); ar(m.elems); ar(m.datas); ar(m.data_count); ar(m.codes);
  ar(m.imported_funcs); ar(m.imported_tables); ar(m.imported_memories); ar(m.imported_globals);
  ar(m.declared_refs); ar(m.func_names);
}

// A struct that grows without its visitor growing with it would lose the
// new field in every serialised module; these sizes catch that at build
// time. After adding the field to its `fields` list, update the size here.
#define TOLVANE_WASM_SERIALIZED(type, size) \
  static_assert(sizeof(type) == (size), #type " changed: list the new field in its fields() in serialize.cpp")
TOLVANE_WASM_SERIALIZED(ModuleData, 440);
TOLVANE_WASM_SERIALIZED(Code, 104);
TOLVANE_WASM_SERIALIZED(DataSegment, 88);
TOLVANE_WASM_SERIALIZED(ElemSegment, 96);
TOLVANE_WASM_SERIALIZED(ExportDef, 40);
TOLVANE_WASM_SERIALIZED(GlobalDef, 72);
TOLVANE_WASM_SERIALIZED(Import, 144);
TOLVANE_WASM_SERIALIZED(ConstExpr, 64);
TOLVANE_WASM_SERIALIZED(Ins, 32);  // 24 bytes written: the handler is bound when loaded
TOLVANE_WASM_SERIALIZED(FuncType, 48);
TOLVANE_WASM_SERIALIZED(Limits, 24);
TOLVANE_WASM_SERIALIZED(MemoryType, 32);
TOLVANE_WASM_SERIALIZED(TableType, 32);
TOLVANE_WASM_SERIALIZED(GlobalType, 2);
#undef TOLVANE_WASM_SERIALIZED

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Plain values copied as bytes.
template <class T>
constexpr bool is_plain = std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, V128Bytes>;

class Writer {
 public:
  explicit Writer(const ModuleData& m) : base_(m.bytes.data()) {}
  std::vector<uint8_t> out;

  template <class T>
  void operator()(const T& v) {
    if constexpr (is_plain<T>) {
      put(&v, sizeof v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      count(v.size());
      put(v.data(), v.size());
    } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
      count(v.size());
      for (bool b : v) (*this)(static_cast<uint8_t>(b));
    } else if constexpr (IsVector<T>::value) {
      count(v.size());
      if constexpr (is_plain<typename T::value_type>) {
        put(v.data(), v.size() * sizeof(typename T::value_type));
      } else {
        for (const auto& e : v) (*this)(e);
      }
    } else if constexpr (requires { v.has_value(); }) {
      (*this)(static_cast<uint8_t>(v.has_value()));
      if (v) (*this)(*v);
    } else if constexpr (requires { v.first; v.second; }) {
      (*this)(v.first);
      (*this)(v.second);
    } else if constexpr (requires { v.begin()->first; }) {
      // In key order, so that equal modules give equal bytes.
      std::vector<const typename T::value_type*> entries;
      for (const auto& e : v) entries.push_back(&e);
      std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
      count(v.size());
      for (const auto* e : entries) {
        (*this)(e->first);
        (*this)(e->second);
      }
    } else {
      fields(*this, const_cast<T&>(v));
    }
  }
  void bytes_at(const uint8_t* const& p, uint32_t) { (*this)(offset_of(p)); }
  void range(const uint8_t* const& begin, const uint8_t* const& end) {
    (*this)(offset_of(begin));
    (*this)(offset_of(end));
  }

 private:
  // Pointers into the module's own bytes travel as offsets; null as ~0.
  uint64_t offset_of(const uint8_t* p) const { return p ? static_cast<uint64_t>(p - base_) : ~uint64_t{0}; }
  void count(size_t n) { (*this)(static_cast<uint64_t>(n)); }
  void put(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
  const uint8_t* base_;
};

class Reader {
 public:
  Reader(std::span<const uint8_t> in, const ModuleData& m) : in_(in), module_(m) {}
  bool failed = false;
  bool at_end() const { return pos_ == in_.size(); }

  template <class T>
  void operator()(T& v) {
    if (failed) return;
    if constexpr (std::is_same_v<T, bool>) {
      // Only 0 and 1 are booleans; other bytes are not read into one.
      uint8_t b = 0;
      take(&b, 1);
      if (b > 1) failed = true;
      v = b == 1;
    } else if constexpr (is_plain<T>) {
      take(&v, sizeof v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      uint64_t n = count(1);
      v.assign(reinterpret_cast<const char*>(in_.data() + pos_), n);
      pos_ += n;
    } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
      uint64_t n = count(1);
      v.assign(n, false);
      for (uint64_t i = 0; i < n; ++i) v[i] = in_[pos_ + i] != 0;
      pos_ += n;
    } else if constexpr (IsVector<T>::value) {
      using E = typename T::value_type;
      if constexpr (is_plain<E>) {
        uint64_t n = count(sizeof(E));
        v.resize(n);
        take(v.data(), n * sizeof(E));
      } else {
        // Every element takes at least one byte, so the count is bounded
        // by what is left; room grows with what is actually read, never
        // with a count alone.
        uint64_t n = count(1);
        v.clear();
        for (uint64_t i = 0; i < n && !failed; ++i) {
          v.emplace_back();
          (*this)(v.back());
        }
      }
    } else if constexpr (requires { v.has_value(); v.emplace(); }) {
      uint8_t present = 0;
      (*this)(present);
      if (present > 1) failed = true;
      if (present == 1) (*this)(v.emplace());
      else v.reset();
    } else if constexpr (requires { v.first; v.second; }) {
      (*this)(v.first);
      (*this)(v.second);
    } else if constexpr (requires { v.begin()->first; }) {
      uint64_t n = count(1);
      v.clear();
      for (uint64_t i = 0; i < n && !failed; ++i) {
        typename T::key_type key{};
        typename T::mapped_type value{};
        (*this)(key);
        (*this)(value);
        v.insert_or_assign(std::move(key), std::move(value));
      }
    } else {
      fields(*this, v);
    }
  }
  void bytes_at(const uint8_t*& p, uint32_t size) {
    uint64_t off = 0;
    (*this)(off);
    p = pointer(off, size);
  }
  void range(const uint8_t*& begin, const uint8_t*& end) {
    uint64_t b = 0, e = 0;
    (*this)(b);
    (*this)(e);
    if (b == ~uint64_t{0} && e == ~uint64_t{0}) {
      begin = end = nullptr;
      return;
    }
    if (b > e) failed = true;
    begin = pointer(b, 0);
    end = pointer(e, 0);
  }

 private:
  // A pointer `size` bytes long into the module's bytes, which are read
  // before any field that points into them.
  const uint8_t* pointer(uint64_t off, uint64_t size) {
    if (failed) return nullptr;
    if (off == ~uint64_t{0} && size == 0) return nullptr;
    const auto& bytes = module_.bytes;
    if (off > bytes.size() || size > bytes.size() - off) {
      failed = true;
      return nullptr;
    }
    return bytes.data() + off;
  }
  // A count of elements at least `unit` bytes each, checked against the
  // bytes left.
  uint64_t count(size_t unit) {
    uint64_t n = 0;
    take(&n, sizeof n);
    if (failed || n > (in_.size() - pos_) / unit) {
      failed = true;
      return 0;
    }
    return n;
  }
  void take(void* p, size_t n) {
    if (failed || n > in_.size() - pos_) {
      failed = true;
      if (n) std::memset(p, 0, n);
      return;
    }
    if (n) std::memcpy(p, in_.data() + pos_, n);
    pos_ += n;
  }
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  const ModuleData& module_;
};

// The indices an instance follows without checking, checked once here.
bool consistent(const ModuleData& m) {
  const size_t funcs = m.funcs.size(), tables = m.tables.size(), memories = m.memories.size(),
               globals = m.globals.size(), types = m.types.size();
  for (uint32_t t : m.funcs)
    if (t >= types) return false;
  if (m.imported_funcs > funcs || m.imported_tables > tables || m.imported_memories > memories ||
      m.imported_globals > globals)
    return false;
  if (m.codes.size() != funcs - m.imported_funcs) return false;
  if (m.global_defs.size() != globals - m.imported_globals) return false;
  // Kinds past the four of the core (exception tags) have their own
  // tables and are checked where those are used.
  size_t counts[4] = {};
  for (const Import& i : m.imports) {
    auto k = static_cast<size_t>(i.kind);
    if (k >= 4) continue;
    ++counts[k];
    if (i.kind == ExternKind::func && i.type_index >= types) return false;
  }
  if (counts[0] != m.imported_funcs || counts[1] != m.imported_tables || counts[2] != m.imported_memories ||
      counts[3] != m.imported_globals)
    return false;
  auto const_ok = [&](const ConstExpr& e) {
    if (e.kind == ConstExpr::Kind::global) return e.bits < globals;
    if (e.kind == ConstExpr::Kind::ref_func) return e.bits < funcs;
    return true;
  };
  for (const GlobalDef& g : m.global_defs)
    if (!const_ok(g.init)) return false;
  for (const ExportDef& e : m.exports) {
    if (static_cast<size_t>(e.kind) >= 4) continue;
    size_t limit = e.kind == ExternKind::func ? funcs : e.kind == ExternKind::table ? tables
                 : e.kind == ExternKind::memory ? memories : globals;
    if (e.index >= limit) return false;
  }
  if (m.start && *m.start >= funcs) return false;
  for (const ElemSegment& s : m.elems) {
    if (s.mode == ElemSegment::Mode::active && (s.table >= tables || !const_ok(s.offset))) return false;
    for (const ConstExpr& e : s.items)
      if (!const_ok(e)) return false;
  }
  for (const DataSegment& d : m.datas) {
    if (d.active && (d.memory >= memories || !const_ok(d.offset))) return false;
    if (d.size && !d.bytes) return false;
  }
  for (const Code& c : m.codes) {
    if (c.ins.empty() || c.param_slots > c.local_slots || c.local_slots > c.max_slots) return false;
    for (const Ins& ins : c.ins)
      if (ins.op >= op_count) return false;
  }
  return true;
}

Error refused(std::string message) { return Error{Error::Kind::malformed, std::move(message), {}}; }

}  // namespace

std::vector<uint8_t> write_module_body(const ModuleData& module) {
  Writer w(module);
  w(module);
  return std::move(w.out);
}

Result<std::shared_ptr<ModuleData>> read_module_body(std::span<const uint8_t> body) {
  auto m = std::make_shared<ModuleData>();
  Reader r(body, *m);
  r(*m);
  if (r.failed || !r.at_end() || !consistent(*m)) return std::unexpected(refused("serialised module is malformed"));
  m->type_ids.clear();
  for (const auto& t : m->types) m->type_ids.push_back(intern_type(t));
  for (Code& c : m->codes) bind_handlers(c);
  return m;
}

}  // namespace wasm::detail

namespace wasm {

using namespace detail;

std::vector<uint8_t> Module::serialize() const {
  std::vector<uint8_t> body = write_module_body(*data_);
  std::vector<uint8_t> out(magic, magic + sizeof magic);
  auto put64 = [&](uint64_t v) {
    uint8_t b[8];
    std::memcpy(b, &v, 8);
    out.insert(out.end(), b, b + 8);
  };
  put64(fingerprint_->size());
  out.insert(out.end(), fingerprint_->begin(), fingerprint_->end());
  put64(body.size());
  out.insert(out.end(), body.begin(), body.end());
  auto digest = sha256(out);
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

Result<Module> Module::deserialize(const Engine& engine, std::span<const uint8_t> bytes) {
  if (bytes.size() < sizeof magic || std::memcmp(bytes.data(), magic, sizeof magic) != 0)
    return std::unexpected(refused("not a serialised module"));
  size_t pos = sizeof magic;
  auto get64 = [&](uint64_t& v) {
    if (bytes.size() - pos < 8) return false;
    std::memcpy(&v, bytes.data() + pos, 8);
    pos += 8;
    return true;
  };
  uint64_t fp_size = 0;
  if (!get64(fp_size) || fp_size > bytes.size() - pos) return std::unexpected(refused("serialised module is truncated"));
  std::string_view fp(reinterpret_cast<const char*>(bytes.data() + pos), fp_size);
  pos += fp_size;
  if (fp != engine.fingerprint())
    return std::unexpected(refused("serialised module is from an engine with other settings (" + std::string(fp) + ")"));
  uint64_t body_size = 0;
  if (!get64(body_size) || bytes.size() - pos < digest_size || body_size > bytes.size() - pos - digest_size)
    return std::unexpected(refused("serialised module is truncated"));
  if (body_size != bytes.size() - pos - digest_size)
    return std::unexpected(refused("serialised module has bytes after its end"));
  auto digest = sha256(bytes.first(pos + body_size));
  if (std::memcmp(digest.data(), bytes.data() + pos + body_size, digest_size) != 0)
    return std::unexpected(refused("serialised module does not match its digest"));
  auto data = read_module_body(bytes.subspan(pos, body_size));
  if (!data) return std::unexpected(std::move(data.error()));
  Module m;
  m.data_ = std::move(*data);
  m.fingerprint_ = std::make_shared<const std::string>(engine.fingerprint());
  return m;
}

}  // namespace wasm
