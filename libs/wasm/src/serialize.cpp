// Serialised modules: a header naming the format and the engine
// fingerprint, the pre-decoded module field by field, and a checksum over
// everything before it. One visitor per struct lists its fields, so writing
// and reading cannot drift apart; a field added to a struct in module.hpp
// is one line in its visitor below. Loading is on the path of every start
// of a cached guest, so the form is kept small and quick to read: the
// translated code goes packed (a record's zero and small fields take few
// bytes), counts and indices go as LEB128, of the module's bytes only the
// data segments travel, and the function bodies only when the module was
// made by an engine that compiles to machine code (an interpreter never
// reads them after validation, and they are most of a module), and the
// checksum is a fast one that catches damage; a file's origin is the
// caller's seal to vouch for.
#include "serialize.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

#include "native.hpp"
#include "opcodes.hpp"
#include "runtime.hpp"
#include "type_registry.hpp"

namespace wasm::detail {

// ------------------------------------------------------------ fingerprint

namespace {

// Bumped whenever the serialised layout or the meaning of translated code
// changes in a way the rest of the fingerprint would not show.
constexpr int format_version = 17;

constexpr uint8_t magic[8] = {0x00, 't', 'v', 'w', 'm', 'o', 'd', 0x01};
constexpr size_t digest_size = 8;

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
  std::string text = buf;
  // Fusions left out make other code; engines with all of them (the
  // default) keep the fingerprint they always had.
  // A tiered engine's code counts calls and loop back-edges up to its
  // threshold; the other ways share the code they always had.
  if (config.tiering == Tiering::tiered) {
    std::snprintf(buf, sizeof buf, "; tiered at %u", config.tier_up_count);
    text += buf;
  }
  if (config.fusions_off != 0) {
    std::snprintf(buf, sizeof buf, "; fusions off %016llx", static_cast<unsigned long long>(config.fusions_off));
    text += buf;
  }
  return text;
}

// ------------------------------------------------------------ archives

namespace {

// Field lists. Each is used for writing and for reading. Of the module's
// `bytes` only what data segments and function bodies point at travels
// (`ar.data_bytes`), a segment's pointer as an offset into that
// (`ar.bytes_at`), a body's as its offset and size (`ar.span`), or as no
// body at all for a module no machine code is made from.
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
// Ins: packed, see pack() below.
template <class Ar> void fields(Ar& ar, Code& c) {
  ar(c.locals);
  ar.span(c.body, c.body_end);
  ar(c.ins); ar(c.v128_consts); ar(c.param_slots); ar(c.local_slots); ar(c.max_slots); ar(c.result_slots);
}
// `type_ids` and `type_registry` are not written: the numbers are the
// engine's and are given anew from `types` by the engine that reads.
template <class Ar> void fields(Ar& ar, ModuleData& m) {
  ar.data_bytes(m); ar(m.types); ar(m.imports); ar(m.funcs); ar(m.tables); ar(m.memories); ar(m.globals);
  ar(m.global_defs); ar(m.exports); ar(m.start); ar(m.elems); ar(m.datas); ar(m.data_count); ar(m.codes); ar(m.tags);
  ar(m.imported_funcs); ar(m.imported_tables); ar(m.imported_memories); ar(m.imported_globals);
  ar(m.declared_refs); ar(m.func_names);
  ar.native_images(m);
}

// A struct that grows without its visitor growing with it would lose the
// new field in every serialised module; these sizes catch that at build
// time. After adding the field to its `fields` list, update the size here.
#define TOLVANE_WASM_SERIALIZED(type, size) \
  static_assert(sizeof(type) == (size), #type " changed: list the new field in its fields() in serialize.cpp")
// `native` goes as its objects (a module compiled whole), `tier` never.
TOLVANE_WASM_SERIALIZED(ModuleData, 528);
TOLVANE_WASM_SERIALIZED(Code, 104);
TOLVANE_WASM_SERIALIZED(DataSegment, 88);
TOLVANE_WASM_SERIALIZED(ElemSegment, 96);
TOLVANE_WASM_SERIALIZED(ExportDef, 40);
TOLVANE_WASM_SERIALIZED(GlobalDef, 72);
TOLVANE_WASM_SERIALIZED(Import, 144);
TOLVANE_WASM_SERIALIZED(ConstExpr, 64);
TOLVANE_WASM_SERIALIZED(Ins, 32);  // op, x, a, b, c, imm packed: the handler is bound when loaded
TOLVANE_WASM_SERIALIZED(FuncType, 48);
TOLVANE_WASM_SERIALIZED(Limits, 24);
TOLVANE_WASM_SERIALIZED(MemoryType, 32);
TOLVANE_WASM_SERIALIZED(TableType, 32);
TOLVANE_WASM_SERIALIZED(GlobalType, 2);
#undef TOLVANE_WASM_SERIALIZED

// ------------------------------------------------------------ packed code

// Translated instructions travel packed, since most fields of a record are
// zero or small: first one 16-bit word per record, then the records'
// fields, each as wide as it needs. The word holds the operation in its low
// 10 bits, then whether `a` takes a byte (bit 10), the width of `b` (bits
// 11-12: none, one byte, two bytes), whether `c` takes a byte (bit 13) and
// the width of `imm` (bits 14-15: none, one, two or four bytes). A record
// that does not fit that has 3 in bits 11-12 and the other width bits
// clear, and its fields begin with a word giving every width: `x` in bits
// 0-1 (none, one, two bytes), `a`, `b` and `c` in two bits each from bit 2
// (none, one, two, four bytes), `imm` in bits 8-10 (none, one, two, four,
// eight bytes). Fields go in the order x, a, b, c, imm, little-endian.
// Kept apart, the words are read at fixed places and only the running end
// of the fields waits on them, which keeps loading quick.
static_assert(op_count <= 1024, "operations no longer fit the 10 bits of a packed record");
static_assert(std::endian::native == std::endian::little, "packed records are read as little-endian words");

constexpr uint16_t extended_record = 3u << 11;
constexpr uint8_t width_of[8] = {0, 1, 2, 4, 8, 0, 0, 0};
constexpr uint64_t width_mask[9] = {0, 0xff, 0xffff, 0, 0xffffffffu, 0, 0, 0, ~uint64_t{0}};
// The most bytes one record's fields take, and what a reader may read past
// a record's start (each field is read as a whole word, then masked).
constexpr size_t longest_fields = 2 + 2 + 4 + 4 + 4 + 8;
constexpr size_t readable = longest_fields + 8;

// The width class of `v`: 0 for zero, then 1, 2, 4 or 8 bytes as 1 to 4.
inline unsigned width_class(uint64_t v) {
  return v == 0 ? 0 : v <= 0xff ? 1 : v <= 0xffff ? 2 : v <= 0xffffffffu ? 3 : 4;
}

// Appends `ins`'s fields at `at`, which has room for `longest_fields`
// bytes; returns its word and sets `used` to the bytes written.
uint16_t pack(const Ins& ins, uint8_t* at, size_t& used) {
  const unsigned x = width_class(ins.x), a = width_class(ins.a), b = width_class(ins.b), c = width_class(ins.c),
                 imm = width_class(ins.imm);
  uint8_t* p = at;
  uint16_t head = ins.op;
  if (x == 0 && a <= 1 && b <= 2 && c <= 1 && imm <= 3) {
    head |= static_cast<uint16_t>(a << 10 | b << 11 | c << 13 | imm << 14);
  } else {
    head |= extended_record;
    const auto widths = static_cast<uint16_t>(x | a << 2 | b << 4 | c << 6 | imm << 8);
    std::memcpy(p, &widths, 2);
    p += 2;
  }
  auto put = [&p](uint64_t v, unsigned cls) {
    std::memcpy(p, &v, width_of[cls]);
    p += width_of[cls];
  };
  put(ins.x, x);
  put(ins.a, a);
  put(ins.b, b);
  put(ins.c, c);
  put(ins.imm, imm);
  used = static_cast<size_t>(p - at);
  return head;
}

// Where each field of a short record sits among its fields, by the word's
// six width bits.
struct Shape {
  uint64_t mask[4];  // a, b, c, imm: the bits of a word that are the field
  uint8_t at[4];     // where each begins
  uint8_t size;
};
constexpr std::array<Shape, 64> shapes = [] {
  std::array<Shape, 64> t{};
  for (unsigned bits = 0; bits < 64; ++bits) {
    const unsigned w[4] = {width_of[bits & 1], width_of[bits >> 1 & 3], width_of[bits >> 3 & 1], width_of[bits >> 4]};
    unsigned at = 0;
    for (int f = 0; f < 4; ++f) {
      t[bits].at[f] = static_cast<uint8_t>(at);
      t[bits].mask[f] = width_mask[w[f]];
      at += w[f];
    }
    t[bits].size = static_cast<uint8_t>(at);
  }
  return t;
}();

inline uint64_t word_at(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Reads the fields of the record whose word is `head` at `p`, which has
// `readable` bytes readable; returns the bytes they took, or `bad_record`
// for a record no writer makes.
constexpr size_t bad_record = ~size_t{0};


[[gnu::always_inline]] inline size_t unpack(uint16_t head, const uint8_t* p, Ins& ins) {
  ins.op = head & 0x3ff;
  if ((head & extended_record) != extended_record) {
    const Shape& s = shapes[head >> 10];
    ins.x = 0;
    ins.a = static_cast<uint32_t>(word_at(p + s.at[0]) & s.mask[0]);
    ins.b = static_cast<uint32_t>(word_at(p + s.at[1]) & s.mask[1]);
    ins.c = static_cast<uint32_t>(word_at(p + s.at[2]) & s.mask[2]);
    ins.imm = word_at(p + s.at[3]) & s.mask[3];
    return s.size;
  }
  uint16_t widths;
  std::memcpy(&widths, p, 2);
  if ((head & 0xe400) != 0 || (widths & 0xf800) != 0 || (widths & 3) > 2 || (widths >> 8) > 4) return bad_record;
  const uint8_t* q = p + 2;
  auto take = [&q](unsigned cls) {
    uint64_t v = word_at(q) & width_mask[width_of[cls]];
    q += width_of[cls];
    return v;
  };
  ins.x = static_cast<uint16_t>(take(widths & 3));
  ins.a = static_cast<uint32_t>(take(widths >> 2 & 3));
  ins.b = static_cast<uint32_t>(take(widths >> 4 & 3));
  ins.c = static_cast<uint32_t>(take(widths >> 6 & 3));
  ins.imm = take(widths >> 8);
  return static_cast<size_t>(q - p);
}

// A checksum that catches damage to a saved form: eight lanes of eight-byte
// words, each step a bijection of the lane for a given word and of the word
// for a given lane, so a change to any one word always changes the result.
// It proves nothing about where the bytes came from; callers that load
// files others could write seal them with a keyed digest first.
uint64_t checksum(std::span<const uint8_t> bytes) {
  constexpr uint64_t k1 = 0x9e3779b97f4a7c15ull, k2 = 0xc2b2ae3d27d4eb4full;
  uint64_t lane[8];
  for (int i = 0; i < 8; ++i) lane[i] = k1 * static_cast<uint64_t>(i + 1);
  auto step = [](uint64_t h, uint64_t w) { return std::rotl(h ^ w, 29) * k1; };
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  for (; left >= 64; p += 64, left -= 64)
    for (int i = 0; i < 8; ++i) lane[i] = step(lane[i], word_at(p + 8 * i));
  uint8_t tail[64] = {};
  std::memcpy(tail, p, left);
  for (int i = 0; i < 8; ++i) lane[i] = step(lane[i], word_at(tail + 8 * i));
  uint64_t h = bytes.size();
  for (uint64_t l : lane) {
    l ^= l >> 33;
    l *= k2;
    l ^= l >> 29;
    h = std::rotl(h, 17) + l;
  }
  return h;
}

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Plain values copied as bytes.
template <class T>
constexpr bool is_plain = std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, V128Bytes>;
// Of those, counts, offsets, indices and slot numbers (unsigned, four or
// eight bytes) go as LEB128, since nearly all are small: a function's
// handful of them would otherwise outweigh its code. Lists of them still
// go as their bytes, read in one copy.
template <class T>
constexpr bool is_varint = std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) >= 4;

class Writer {
 public:
  std::vector<uint8_t> out;

  template <class T>
  void operator()(const T& v) {
    if constexpr (is_varint<T>) {
      varint(v);
    } else if constexpr (is_plain<T>) {
      put(&v, sizeof v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      count(v.size());
      put(v.data(), v.size());
    } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
      count(v.size());
      for (bool b : v) (*this)(static_cast<uint8_t>(b));
    } else if constexpr (std::is_same_v<T, std::vector<Ins>>) {
      count(v.size());
      size_t head = out.size(), at = head + 2 * v.size();
      out.resize(at + v.size() * longest_fields);
      for (const Ins& ins : v) {
        size_t used = 0;
        const uint16_t word = pack(ins, out.data() + at, used);
        std::memcpy(out.data() + head, &word, 2);
        head += 2;
        at += used;
      }
      out.resize(at);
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
  // The bytes of every data segment, then of every function body when
  // they travel, in order, each one's offset then counted from where this
  // puts it. Bodies travel for a module whose engine makes machine code
  // (compiled whole or tiered), which is made from them; an interpreter's
  // module leaves them behind.
  void data_bytes(const ModuleData& m) {
    with_bodies_ = always_bodies || m.native || m.tier;
    uint64_t total = 0;
    for (const DataSegment& d : m.datas) total += d.size;
    if (with_bodies_)
      for (const Code& c : m.codes) total += static_cast<uint64_t>(c.body_end - c.body);
    count(total);
    for (const DataSegment& d : m.datas)
      if (d.size) put(d.bytes, d.size);
    if (with_bodies_)
      for (const Code& c : m.codes)
        if (c.body != c.body_end) put(c.body, static_cast<size_t>(c.body_end - c.body));
  }
  void bytes_at(const uint8_t* const&, uint32_t size) {
    (*this)(data_offset_);
    data_offset_ += size;
  }
  // The machine code of a module compiled whole: the key of what made it,
  // then its images (one per group it was compiled in), each as the
  // functions it holds (1 by defined index) and its object; or an empty
  // key and no image. Every image of a module comes from the same code
  // generator; a module whose images name another is saved without code.
  void native_images(const ModuleData& m) {
    static const std::string none;
    const std::vector<NativeImage>* images = m.native && !m.native->images.empty() ? &m.native->images : nullptr;
    for (size_t i = 1; images && i < images->size(); ++i)
      if ((*images)[i].key != images->front().key) images = nullptr;
    if (images && images->front().key.empty()) images = nullptr;
    (*this)(images ? images->front().key : none);
    count(images ? images->size() : 0);
    if (!images) return;
    for (const NativeImage& image : *images) {
      (*this)(image.compiled);
      (*this)(image.object);
    }
  }
  // A body as its size plus one, then its offset; 0 for none.
  void span(const uint8_t* const& begin, const uint8_t* const& end) {
    if (!with_bodies_) {
      varint(0);
      return;
    }
    const auto size = static_cast<uint64_t>(end - begin);
    varint(size + 1);
    varint(data_offset_);
    data_offset_ += size;
  }

 private:
  void count(size_t n) { varint(n); }
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  void put(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
  uint64_t data_offset_ = 0;
  bool with_bodies_ = false;

 public:
  bool always_bodies = false;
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
    } else if constexpr (is_varint<T>) {
      const uint64_t n = varint();
      if (n > std::numeric_limits<T>::max()) failed = true;
      v = static_cast<T>(n);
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
    } else if constexpr (std::is_same_v<T, std::vector<Ins>>) {
      read_code(v);
    } else if constexpr (IsVector<T>::value) {
      using E = typename T::value_type;
      if constexpr (is_plain<E>) {
        uint64_t n = count(sizeof(E));
        v.resize(n);
        take(v.data(), n * sizeof(E));
      } else {
        // Every element takes at least one byte, so the count is bounded
        // by what is left; room made ahead of reading stays within the
        // size of the input.
        uint64_t n = count(1);
        v.clear();
        v.reserve(std::min<uint64_t>(n, (in_.size() - pos_) / sizeof(E)));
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
      // Each entry takes at least a byte of key and one of count.
      v.reserve(std::min<uint64_t>(n, (in_.size() - pos_) / 2));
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
  void data_bytes(ModuleData& m) { (*this)(m.bytes); }
  void bytes_at(const uint8_t*& p, uint32_t size) {
    uint64_t off = 0;
    (*this)(off);
    p = pointer(off, size);
  }
  // Only what the writer makes: a key and at least one image, or neither;
  // each image holding a flag per defined function (read before this) and
  // an object.
  void native_images(ModuleData& m) {
    std::string key;
    (*this)(key);
    const uint64_t n = count(2);
    if (failed) return;
    if (key.empty() != (n == 0)) {
      failed = true;
      return;
    }
    if (n == 0) return;
    auto images = std::make_shared<std::vector<NativeImage>>();
    for (uint64_t i = 0; i < n && !failed; ++i) {
      NativeImage& image = images->emplace_back();
      image.key = key;
      (*this)(image.compiled);
      (*this)(image.object);
      if (image.compiled.size() != m.codes.size() || image.object.empty() ||
          std::any_of(image.compiled.begin(), image.compiled.end(), [](uint8_t c) { return c > 1; }))
        failed = true;
    }
    if (!failed) m.native_images = std::move(images);
  }
  void span(const uint8_t*& begin, const uint8_t*& end) {
    begin = end = nullptr;
    const uint64_t size_and_one = varint();
    if (size_and_one == 0) return;
    const uint64_t off = varint();
    begin = pointer(off, size_and_one - 1);
    end = begin ? begin + (size_and_one - 1) : nullptr;
  }

 private:
  // A pointer `size` bytes long into the module's bytes, which are read
  // before any field that points into them.
  const uint8_t* pointer(uint64_t off, uint64_t size) {
    if (failed) return nullptr;
    const auto& bytes = module_.bytes;
    if (off > bytes.size() || size > bytes.size() - off) {
      failed = true;
      return nullptr;
    }
    return bytes.data() + off;
  }
  // Packed records (their words, then their fields), their handlers bound
  // as they are read. Near the end of the input a record's fields are read
  // from a copy padded with zeros, so that no word read passes the input.
  void read_code(std::vector<Ins>& v) {
    const uint64_t n = count(2);
    if (failed) return;
    v.clear();
    // As for other lists, room made ahead stays within the input's size.
    v.reserve(std::min<uint64_t>(n, (in_.size() - pos_) / sizeof(Ins)));
    const uint8_t* heads = in_.data() + pos_;
    size_t at = pos_ + 2 * n;
    const void* const* handlers = handler_table();
    for (uint64_t i = 0; i < n; ++i) {
      uint16_t head;
      std::memcpy(&head, heads + 2 * i, 2);
      // Filled in place: a record built aside and copied in would be read
      // back whole before its narrow writes have landed, a stall per record.
      Ins& ins = v.emplace_back();
      size_t used;
      if (in_.size() - at >= readable) {
        used = unpack(head, in_.data() + at, ins);
      } else {
        uint8_t padded[readable] = {};
        std::memcpy(padded, in_.data() + at, in_.size() - at);
        used = unpack(head, padded, ins);
        if (used > in_.size() - at) used = bad_record;
      }
      if (used == bad_record || ins.op >= op_count || ins.op == op_Native) {
        failed = true;
        return;
      }
      ins.handler = handlers[ins.op];
      at += used;
    }
    pos_ = at;
  }
  // A count of elements at least `unit` bytes each, checked against the
  // bytes left.
  uint64_t count(size_t unit) {
    const uint64_t n = varint();
    if (failed || n > (in_.size() - pos_) / unit) {
      failed = true;
      return 0;
    }
    return n;
  }
  // LEB128 of at most 64 bits.
  uint64_t varint() {
    uint64_t v = 0;
    for (unsigned shift = 0; !failed && pos_ < in_.size(); shift += 7) {
      const uint8_t b = in_[pos_++];
      if (shift == 63 && b > 1) break;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    failed = true;
    return 0;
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
  for (uint32_t t : m.tags)
    if (t >= types) return false;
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
    // Each operation was checked against the table as it was read.
    if (c.ins.empty() || c.param_slots > c.local_slots || c.local_slots > c.max_slots) return false;
  }
  return true;
}

Error refused(std::string message) { return Error{Error::Kind::malformed, std::move(message), {}}; }

}  // namespace

std::vector<uint8_t> write_module_body(const ModuleData& module, bool with_bodies) {
  Writer w;
  w.always_bodies = with_bodies;
  w(module);
  return std::move(w.out);
}

Result<std::shared_ptr<ModuleData>> read_module_body(std::span<const uint8_t> body) {
  auto m = std::make_shared<ModuleData>();
  Reader r(body, *m);
  r(*m);
  if (r.failed || !r.at_end() || !consistent(*m)) return std::unexpected(refused("serialised module is malformed"));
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
  put64(checksum(out));
  return out;
}

namespace {
// The module's data out of a blob, its digest checked or not.
Result<std::shared_ptr<ModuleData>> load(const Engine& engine, std::span<const uint8_t> bytes, bool check_digest) {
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
  uint64_t sum = 0;
  std::memcpy(&sum, bytes.data() + pos + body_size, digest_size);
  if (check_digest && checksum(bytes.first(pos + body_size)) != sum)
    return std::unexpected(refused("serialised module does not match its digest"));
  auto data = read_module_body(bytes.subspan(pos, body_size));
  if (!data) return std::unexpected(std::move(data.error()));
  // Machine code is made from the bodies, which an interpreter's module
  // does not carry (the fingerprint does not tell the ways apart).
  if (engine.config().tiering != Tiering::interpreter_only)
    for (const Code& c : (*data)->codes)
      if (!c.body) return std::unexpected(refused("serialised module has no function bodies to compile to machine code"));
  assign_type_ids(**data, engine);
  attach_native(**data, engine);
  return data;
}
}  // namespace

Result<Module> Module::deserialize(const Engine& engine, std::span<const uint8_t> bytes) {
  auto data = load(engine, bytes, true);
  if (!data) return std::unexpected(std::move(data.error()));
  Module m;
  m.data_ = std::move(*data);
  m.fingerprint_ = std::make_shared<const std::string>(engine.fingerprint());
  return m;
}

Result<Module> Module::deserialize_sealed(const Engine& engine, std::span<const uint8_t> bytes) {
  auto data = load(engine, bytes, false);
  if (!data) return std::unexpected(std::move(data.error()));
  Module m;
  m.data_ = std::move(*data);
  m.fingerprint_ = std::make_shared<const std::string>(engine.fingerprint());
  return m;
}

}  // namespace wasm
