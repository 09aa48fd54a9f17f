// The canonical ABI: layout, flattening, load/store, lift/lower of every
// sync value type, the three string encodings and the handle tables.
#include "component/canonical_abi.hpp"

#include <base/utf8.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "runtime.hpp"

namespace wasm::component {

// Converts component-level values to and from what core code exchanges: flat core values and bytes
// in the guest's memory. lift_values takes the direction out of the guest, either through a
// FlatReader and lift_flat or, when the types need more flat values than allowed, through load on
// a tuple in memory; lower_values mirrors it with lower_flat and store. On both paths strings and
// lists go through memory, and lowering gets room for them from the guest's realloc, after which
// the memory's base must be read again. Sizes, alignments and flat counts come from a word cached
// in each type. The AbiContext carries what the steps share: options, handle table, call scope and
// copying allowance. A failure travels back as a Trap and ends the conversion.
Trap abi_trap(std::string message) { return Trap{TrapCode::host, std::move(message), {}}; }

namespace {

// Set in a string's length when a Latin1Utf16 string is stored as UTF-16; the other 31 bits count
// its code units. Five such units are passed as 0x80000005, while a plain 5 means five Latin-1
// bytes.
constexpr uint32_t utf16_tag = 0x8000'0000u;
const char* const allowance_text =
    "too much data is being copied between the host and the guest: fuel allocated for hostcalls has been exhausted";

// Alignments are powers of two (1, 2, 4 or 8): no division needed.
uint32_t align_to(uint32_t v, uint32_t a) { return (v + a - 1) & ~(a - 1); }

// The memory's base and size, read in place: a lowering reads them around
// every realloc call (growth may move the base), once per string.
uint8_t* base_of(const Memory& m) { return m.raw()->data; }
uint64_t size_of(const Memory& m) { return m.raw()->size; }

}  // namespace

// ---------------------------------------------------------------- layout

namespace abi {

// The bounds are inclusive because indices start at zero: 256 cases have 255 as their highest
// index and still fit one byte, while 257 cases need two.
uint32_t discriminant_size(size_t cases) {
  if (cases <= 0x100) return 1;
  if (cases <= 0x10000) return 2;
  return 4;
}

namespace {
// One bit per name, rounded up to 1, 2 or 4 bytes, so 9 names take 2 bytes. compute_alignment uses
// the same number as the alignment of the flags.
uint32_t flags_size(size_t n) { return n <= 8 ? 1 : n <= 16 ? 2 : 4; }

// Options, results and enums are variants with fixed cases; these read
// the cases of any of them without building a list.
size_t case_count(const ValueType& t) {
  switch (t.kind) {
    case TypeKind::Option:
    case TypeKind::Result: return 2;
    case TypeKind::Enum: return t.names.size();
    default: return t.cases.size();
  }
}
// The payload type of case `i`, or null for a case without one.
const ValueType* case_type(const ValueType& t, size_t i) {
  switch (t.kind) {
    case TypeKind::Option: return i == 0 ? nullptr : t.elem.get();
    case TypeKind::Result: return (i == 0 ? t.ok : t.err).get();
    case TypeKind::Enum: return nullptr;
    // The index is not checked here. Callers loop below case_count or have compared the
    // discriminant with it first; a larger one would read past the list of cases.
    default: return t.cases[i].type.get();
  }
}
// Starts at 1, so a type whose cases carry no payload, such as an enum, adds nothing to the
// alignment and its payload offset stays equal to the discriminant's size.
uint32_t max_case_alignment(const ValueType& t) {
  uint32_t a = 1;
  for (size_t i = 0, n = case_count(t); i < n; ++i)
    if (const ValueType* c = case_type(t, i)) a = std::max(a, alignment(*c));
  return a;
}

// A type's layout, worked out once and kept in the type (AbiLayoutCache):
// its size and alignment in memory, where a variant's payload begins, and
// how many flat values it takes (saturating; only compared with the small
// flat limits).
struct Layout {
  // Includes the padding at the end, so it is also the distance between two neighbours in a list.
  uint32_t size;
  uint32_t align;
  // Zero for types without cases.
  uint32_t payload_at;
  uint32_t flat;
};
// The largest number that fits the 15 bits kept for the flat count; layout_of uses it as the mask
// for those bits too, so the two must change together.
constexpr uint32_t max_cached_flat = 0x7fff;

// Parts of a compound type are asked for through alignment, which goes through the cache, so a
// type used in several places is worked out once. Strings, lists and maps align to 4 because they
// are stored as two 32-bit words, a pointer and a length.
uint32_t compute_alignment(const ValueType& t) {
  switch (t.kind) {
    case TypeKind::Bool:
    case TypeKind::S8:
    case TypeKind::U8: return 1;
    case TypeKind::S16:
    case TypeKind::U16: return 2;
    case TypeKind::S32:
    case TypeKind::U32:
    case TypeKind::F32:
    case TypeKind::Char:
    case TypeKind::String:
    case TypeKind::List:
    case TypeKind::Map:
    case TypeKind::Own:
    case TypeKind::Borrow:
    case TypeKind::Future:
    case TypeKind::Stream:
    case TypeKind::ErrorContext: return 4;
    case TypeKind::S64:
    case TypeKind::U64:
    case TypeKind::F64: return 8;
    case TypeKind::FixedList: return alignment(*t.elem);
    case TypeKind::Record: {
      uint32_t a = 1;
      for (const Field& f : t.fields) a = std::max(a, alignment(*f.type));
      return a;
    }
    case TypeKind::Tuple: {
      uint32_t a = 1;
      for (const TypeRef& i : t.items) a = std::max(a, alignment(*i));
      return a;
    }
    case TypeKind::Flags: return flags_size(t.names.size());
    case TypeKind::Variant:
    case TypeKind::Enum:
    case TypeKind::Option:
    // Both the discriminant and the payloads count: an option of u64 has a one-byte discriminant
    // but aligns to 8 for its payload.
    case TypeKind::Result: return std::max(discriminant_size(case_count(t)), max_case_alignment(t));
  }
  return 1;
}

// `align` must be the type's own alignment, already worked out by compute_alignment: it rounds up
// the end of records, tuples and variants.
uint32_t compute_size(const ValueType& t, uint32_t align) {
  switch (t.kind) {
    case TypeKind::Bool:
    case TypeKind::S8:
    case TypeKind::U8: return 1;
    case TypeKind::S16:
    case TypeKind::U16: return 2;
    case TypeKind::S32:
    case TypeKind::U32:
    case TypeKind::F32:
    case TypeKind::Char:
    case TypeKind::Own:
    case TypeKind::Borrow:
    case TypeKind::Future:
    case TypeKind::Stream:
    case TypeKind::ErrorContext: return 4;
    case TypeKind::S64:
    case TypeKind::U64:
    case TypeKind::F64:
    case TypeKind::String:
    case TypeKind::List:
    case TypeKind::Map: return 8;
    case TypeKind::FixedList: return t.length * elem_size(*t.elem);
    case TypeKind::Record:
    case TypeKind::Tuple: {
      // Each field is moved up to its own alignment before its size is added. For the fields u8,
      // u32, u16 the offset runs 0 to 1, up to 4, to 8, to 10, and the end is rounded to the
      // alignment 4, giving 12. load, store_value and store_rows step through fields by the same
      // rule and must agree with it.
      uint32_t s = 0;
      auto add = [&](const ValueType& f) {
        s = align_to(s, alignment(f));
        s += elem_size(f);
      };
      for (const Field& f : t.fields) add(*f.type);
      for (const TypeRef& i : t.items) add(*i);
      return align_to(s, align);
    }
    case TypeKind::Flags: return flags_size(t.names.size());
    case TypeKind::Variant:
    case TypeKind::Enum:
    case TypeKind::Option:
    case TypeKind::Result: {
      // Cases share one payload area, placed after the discriminant at the strictest alignment any
      // of them needs, so the offset does not depend on the case. An option of u64 has its payload
      // at 8 and takes 16 bytes; an option of u8 has it at 1 and takes 2.
      uint32_t s = align_to(discriminant_size(case_count(t)), max_case_alignment(t));
      uint32_t cs_max = 0;
      for (size_t i = 0, n = case_count(t); i < n; ++i)
        if (const ValueType* c = case_type(t, i)) cs_max = std::max(cs_max, elem_size(*c));
      return align_to(s + cs_max, align);
    }
  }
  return 1;
}

// Declared ahead because the functions call one another in a circle: compute_flat_count asks for
// the counts of the parts, and flat_count fills their layouts, which calls compute_flat_count
// again.
uint32_t flat_count(const ValueType& t);

// Has to give the length of the list that flatten would make, up to the cap, without making it.
// Both must follow the same rules for every kind, since lift_flat skips slots by this count.
uint32_t compute_flat_count(const ValueType& t) {
  uint64_t n = 0;
  switch (t.kind) {
    case TypeKind::String:
    case TypeKind::List:
    case TypeKind::Map: return 2;
    // The product is formed in 64 bits, so a long fixed list reaches the cap below instead of
    // wrapping round to a small count that would look flat.
    case TypeKind::FixedList: n = uint64_t{t.length} * flat_count(*t.elem); break;
    case TypeKind::Record:
      for (const Field& f : t.fields) n += flat_count(*f.type);
      break;
    case TypeKind::Tuple:
      for (const TypeRef& i : t.items) n += flat_count(*i);
      break;
    case TypeKind::Variant:
    case TypeKind::Enum:
    case TypeKind::Option:
    case TypeKind::Result:
      for (size_t i = 0, c = case_count(t); i < c; ++i)
        if (const ValueType* p = case_type(t, i)) n = std::max<uint64_t>(n, flat_count(*p));
      // The cases overlap in the same slots, so the widest one decides, plus one slot for the
      // discriminant. A result with u32 for success and string for error counts max(1, 2) + 1 = 3.
      n += 1;
      break;
    default: return 1;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(n, max_cached_flat));
}

// Packed as: size in bits 0-31, alignment 32-39, payload offset 40-47,
// flat count 48-62, and bit 63 set once filled.
[[gnu::noinline]] uint64_t fill_layout(const ValueType& t) {
  // Worked out first because compute_size needs it for the padding at the end.
  const uint32_t align = compute_alignment(t);
  const bool cases = t.kind == TypeKind::Variant || t.kind == TypeKind::Enum || t.kind == TypeKind::Option ||
                     t.kind == TypeKind::Result;
  // The discriminant takes at most 4 bytes and alignments go up to 8, so the offset is at most 8
  // and fits its eight bits.
  const uint32_t payload_at = cases ? align_to(discriminant_size(case_count(t)), max_case_alignment(t)) : 0;
  // For a u32, with size 4, alignment 4, no payload offset and one flat value, the word is
  // 0x8001000400000004.
  const uint64_t bits = uint64_t{compute_size(t, align)} | uint64_t{align} << 32 | uint64_t{payload_at} << 40 |
                        uint64_t{compute_flat_count(t)} << 48 | uint64_t{1} << 63;
  t.abi_layout.set(bits);
  return bits;
}

// Zero can stand for a layout not worked out yet because a filled word has bit 63 set, even for an
// empty record of size 0.
inline Layout layout_of(const ValueType& t) {
  uint64_t bits = t.abi_layout.get();
  if (bits == 0) [[unlikely]]
    bits = fill_layout(t);
  // Shifting right by 48 also brings the filled mark down, to bit 15; the mask takes it off again
  // so that it does not end up in the flat count.
  return Layout{static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32 & 0xff),
                static_cast<uint32_t>(bits >> 40 & 0xff), static_cast<uint32_t>(bits >> 48 & max_cached_flat)};
}

uint32_t flat_count(const ValueType& t) { return layout_of(t).flat; }
// Where a variant's payload begins, from the start of the value.
uint32_t payload_offset(const ValueType& t) { return layout_of(t).payload_at; }

// The flat count of a list of types, as `flatten` would give its size.
size_t flat_count(std::span<const TypeRef> ts) {
  size_t n = 0;
  for (const TypeRef& t : ts) n += flat_count(*t);
  return n;
}
}  // namespace

uint32_t alignment(const ValueType& t) { return layout_of(t).align; }
uint32_t elem_size(const ValueType& t) { return layout_of(t).size; }

namespace {
// Finds a slot type wide enough for the raw bits of either input. i32 and f32 share an i32; any
// other unequal pair, such as i32 with f64, takes an i64. The values are carried as bits and not
// converted as numbers: lower_flat widens them with core_value, and lift_flat narrows them back to
// the case's own types.
ValType join(ValType a, ValType b) {
  if (a == b) return a;
  if ((a == ValType::i32 && b == ValType::f32) || (a == ValType::f32 && b == ValType::i32)) return ValType::i32;
  return ValType::i64;
}
// Joins the cases slot by slot. With f32 for success and a string for error, the lists are [f32]
// and [i32, i32]; the first slot joins to i32, the second is taken as it is, and with the
// discriminant the result is [i32, i32, i32].
std::vector<ValType> flatten_variant(const ValueType& t) {
  std::vector<ValType> flat;
  for (size_t i = 0, n = case_count(t); i < n; ++i) {
    const ValueType* c = case_type(t, i);
    if (!c) continue;
    std::vector<ValType> f;
    flatten(*c, f);
    // This `i` counts the flat values of one case and hides the outer one, which counts the cases.
    for (size_t i = 0; i < f.size(); ++i) {
      if (i < flat.size())
        flat[i] = join(flat[i], f[i]);
      else
        flat.push_back(f[i]);
    }
  }
  // The discriminant goes in front only after the joining, so the indices above count payload
  // slots from zero.
  flat.insert(flat.begin(), ValType::i32);
  return flat;
}
}  // namespace

// Adds to the end of `out` without clearing it, which lets records, tuples and parameter lists be
// built from repeated calls.
void flatten(const ValueType& t, std::vector<ValType>& out) {
  switch (t.kind) {
    case TypeKind::S64:
    case TypeKind::U64: out.push_back(ValType::i64); return;
    case TypeKind::F32: out.push_back(ValType::f32); return;
    case TypeKind::F64: out.push_back(ValType::f64); return;
    case TypeKind::String:
    case TypeKind::List:
    case TypeKind::Map:
      out.push_back(ValType::i32);
      out.push_back(ValType::i32);
      return;
    case TypeKind::FixedList:
      for (uint32_t i = 0; i < t.length; ++i) flatten(*t.elem, out);
      return;
    case TypeKind::Record:
      for (const Field& f : t.fields) flatten(*f.type, out);
      return;
    case TypeKind::Tuple:
      for (const TypeRef& i : t.items) flatten(*i, out);
      return;
    case TypeKind::Variant:
    case TypeKind::Option:
    case TypeKind::Result:
    case TypeKind::Enum: {
      auto f = flatten_variant(t);
      out.insert(out.end(), f.begin(), f.end());
      return;
    }
    // The remaining kinds travel as one i32: bool, the integers up to 32 bits, char, flags and the
    // handle kinds.
    default: out.push_back(ValType::i32); return;
  }
}

std::vector<ValType> flatten(std::span<const TypeRef> ts) {
  std::vector<ValType> out;
  for (const TypeRef& t : ts) flatten(*t, out);
  return out;
}

// Gives the core function type for a component function. Too many flat parameters become one
// pointer to a tuple in memory. Too many flat results become a pointer as well, whose place
// depends on the direction: with `lower` the caller passes it as a further parameter, and
// otherwise the function returns it.
FuncType flat_signature(std::span<const TypeRef> params, const std::optional<TypeRef>& result, bool lower) {
  FuncType ft;
  ft.params = flatten(params);
  if (ft.params.size() > max_flat_params) ft.params = {ValType::i32};
  if (result) flatten(**result, ft.results);
  if (ft.results.size() > max_flat_results) {
    ft.results.clear();
    // Added after the parameters may have been replaced by their own pointer, so a function with
    // both too long has two i32 parameters: the arguments' pointer, then the results' pointer.
    if (lower)
      ft.params.push_back(ValType::i32);
    else
      ft.results.push_back(ValType::i32);
  }
  return ft;
}

}  // namespace abi

// ---------------------------------------------------------------- handles

std::expected<uint32_t, Trap> HandleTable::add(Entry entry) {
  // Marks the entry here, so callers need not; get refuses entries without the mark.
  entry.used = true;
  uint32_t index;
  // Zero ends the free list. It can serve as the end mark because get refuses index 0, so remove
  // does not put that index on the list.
  if (free_ != 0) {
    index = free_;
    // The link to the next free slot is stored in the slot itself and must be taken out before the
    // new entry overwrites it.
    free_ = entries_[index].next_free;
    entries_[index] = std::move(entry);
  } else {
    // The limit applies to growth only: a table at 2^28 entries still takes new handles into slots
    // freed earlier.
    if (entries_.size() >= (uint64_t{1} << 28)) return std::unexpected(abi_trap("handle table is full"));
    index = static_cast<uint32_t>(entries_.size());
    entries_.push_back(std::move(entry));
  }
  ++live_;
  return index;
}

// The pointer leads into the table's vector, so an add that makes the vector grow leaves it
// dangling; finish with it before adding a handle.
std::expected<HandleTable::Entry*, Trap> HandleTable::get(uint32_t index) {
  if (index == 0 || index >= entries_.size() || !entries_[index].used)
    return std::unexpected(abi_trap("unknown handle index " + std::to_string(index)));
  return &entries_[index];
}

std::expected<HandleTable::Entry, Trap> HandleTable::remove(uint32_t index) {
  auto e = get(index);
  if (!e) return std::unexpected(e.error());
  Entry out = std::move(**e);
  // The slot is reset before the link is written, since resetting it afterwards would wipe the
  // link and lose the rest of the free list. Freed slots are reused last in, first out: after
  // removing 3 and then 5, the next add gets 5.
  entries_[index] = Entry{};
  entries_[index].next_free = free_;
  free_ = index;
  --live_;
  return out;
}

// Ends the lending done during a call. lift_borrow put one record in `lenders` for each handle it
// lent, so a handle lent twice is listed twice and its count drops by two. Only then are the
// leftover borrows judged, so the lent handles are given back even when the call ends in a trap.
std::optional<Trap> CallScope::close() {
  for (auto& [table, index] : lenders)
    if (auto e = table->get(index); e && (*e)->lends > 0) --(*e)->lends;
  // Emptied so that closing the scope a second time does not lower the counts again.
  lenders.clear();
  if (borrows != 0) return abi_trap("borrow handles still remain at the end of the call");
  return std::nullopt;
}

// ---------------------------------------------------------------- text

namespace {

// UTF-8 of host text to UTF-16 code units; the text is valid (the host's
// own strings are checked where they enter a call).
std::vector<uint16_t> to_utf16(std::string_view s) {
  std::vector<uint16_t> out;
  // A character takes at least as many UTF-8 bytes as UTF-16 units (1, 2 or 3 bytes for one unit,
  // 4 bytes for two), so this room is enough and the vector does not grow in the loop.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto [cp, length] = base::decode_utf8(s, i);
    i += length;
    if (cp >= 0x10000) {
      // Characters beyond 16 bits become a surrogate pair. For U+1F600 the rest is 0xF600; its
      // upper bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<uint16_t>(0xD800 | (cp >> 10)));
      out.push_back(static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<uint16_t>(cp));
    }
  }
  return out;
}

// A picture of the memory at one moment. After a call into the guest, which may grow the memory,
// it must be taken again. Writers whose range has been checked already fill in 0 for the size, as
// store_int does not look at it.
struct Mem {
  uint8_t* data;
  uint64_t size;
};

std::expected<Mem, Trap> memory_of(AbiContext& cx) {
  if (!cx.opts.memory) return std::unexpected(abi_trap("the canonical options name no memory"));
  return Mem{base_of(*cx.opts.memory), size_of(*cx.opts.memory)};
}

// Reads without a bounds check, so the caller must have checked ptr + n. `n` is at most 8;
// starting from zero leaves the bytes above it clear, so the result is zero-extended.
uint64_t load_int(const Mem& m, uint32_t ptr, uint32_t n) {
  uint64_t v = 0;
  std::memcpy(&v, m.data + ptr, n);  // little-endian host
  return v;
}
// Writes the lowest `n` bytes of `v`; as with load_int, the range is the caller's to check.
void store_int(const Mem& m, uint32_t ptr, uint64_t v, uint32_t n) { std::memcpy(m.data + ptr, &v, n); }

// Takes the whole amount or fails. A shortfall also empties the allowance, so after one refusal
// even a smaller copy that the remainder would have covered is refused.
[[gnu::noinline]] std::optional<Trap> charge_allowance(AbiContext& cx, uint64_t bytes) {
  if (*cx.allowance < bytes) {
    *cx.allowance = 0;
    return abi_trap(allowance_text);
  }
  *cx.allowance -= bytes;
  return std::nullopt;
}
// Only host calls carry an allowance; a call into an export has none.
inline std::optional<Trap> charge(AbiContext& cx, uint64_t bytes) {
  if (!cx.allowance) return std::nullopt;
  return charge_allowance(cx, bytes);
}

// Calls the guest's own allocator, with zero for the old pointer and size when the block is new.
// The guest may grow its memory meanwhile, so a base or size read before this call is out of date
// after it. The returned block is checked for alignment and for lying inside the memory, which
// lets callers write to it without further checks.
std::expected<uint32_t, Trap> reallocate(AbiContext& cx, uint32_t old_ptr, uint32_t old_size, uint32_t align,
                                         uint32_t new_size) {
  if (!cx.opts.realloc) return std::unexpected(abi_trap("the canonical options name no realloc function"));
  // Called once per string and list lowered: through the typed entry,
  // which converts and allocates nothing, once the type is the expected one.
  if (!cx.realloc_checked) [[unlikely]] {
    // The signature is compared once per context and the result remembered; the typed call below
    // relies on it being four i32 parameters and one i32 result.
    const FuncType& type = cx.opts.realloc->type();
    if (type.params.size() != 4) return std::unexpected(Trap::host_error("wrong number of arguments"));
    if (std::any_of(type.params.begin(), type.params.end(), [](ValType v) { return v != ValType::i32; }))
      return std::unexpected(Trap::host_error("argument type mismatch"));
    if (type.results.size() != 1 || type.results[0] != ValType::i32)
      return std::unexpected(abi_trap("realloc return: not a single i32"));
    cx.realloc_checked = true;
  }
  auto r = TypedFunc<uint32_t(uint32_t, uint32_t, uint32_t, uint32_t)>(*cx.opts.realloc)
               .call(cx.store, old_ptr, old_size, align, new_size);
  if (!r) return std::unexpected(std::move(r.error()));
  uint32_t ptr = *r;
  if ((ptr & (align - 1)) != 0) return std::unexpected(abi_trap("realloc return: result not aligned"));
  // Added in 64 bits, since a pointer near 4 GiB plus the size would wrap in 32 bits and pass. The
  // memory's size is read after the call, so growth during it counts.
  if (uint64_t{ptr} + new_size > size_of(*cx.opts.memory))
    return std::unexpected(abi_trap("realloc return: beyond end of memory"));
  return ptr;
}

// `tagged` is the length as the guest passed it: bytes for Utf8, code units for Utf16, and for
// Latin1Utf16 either Latin-1 bytes or, with the top bit set, UTF-16 code units. The result is
// UTF-8 whatever the source encoding.
std::expected<std::string, Trap> load_string_from_range(AbiContext& cx, uint32_t ptr, uint32_t tagged) {
  uint32_t align = 1;
  uint64_t bytes = tagged;
  enum { U8, U16, L1 } enc = U8;
  switch (cx.opts.encoding) {
    case StringEncoding::Utf8: break;
    case StringEncoding::Utf16:
      align = 2, bytes = uint64_t{tagged} * 2, enc = U16;
      break;
    case StringEncoding::Latin1Utf16:
      align = 2;
      // The tag is known to be set here, so the exclusive or removes it: 0x80000003 becomes 3
      // units, which are 6 bytes.
      if (tagged & utf16_tag)
        bytes = uint64_t{tagged ^ utf16_tag} * 2, enc = U16;
      else
        enc = L1;
      break;
  }
  if (bytes > abi::max_string_bytes) return std::unexpected(abi_trap("string pointer/length out of bounds of memory"));
  if ((ptr & (align - 1)) != 0) return std::unexpected(abi_trap("string pointer not aligned to " + std::to_string(align)));
  auto m = memory_of(cx);
  if (!m) return std::unexpected(m.error());
  if (uint64_t{ptr} + bytes > m->size) return std::unexpected(abi_trap("string pointer/length out of bounds of memory"));
  // Charged after the bounds check and before the copy: a range outside the memory costs nothing,
  // and a string beyond the allowance is not copied.
  if (auto t = charge(cx, bytes)) return std::unexpected(*t);
  const uint8_t* p = m->data + ptr;
  std::string out;
  switch (enc) {
    case U8:
      // Copied first and validated afterwards, so the bytes that are checked are the very ones
      // that are returned.
      out.assign(reinterpret_cast<const char*>(p), bytes);
      if (!base::is_valid_utf8(out)) return std::unexpected(abi_trap("invalid utf-8 string"));
      break;
    case L1:
      out.reserve(bytes);
      // A Latin-1 byte is its own code point, so 0x41 stays one byte and 0xE9 becomes two bytes of
      // UTF-8. The reserved room is therefore a lower bound, and the string may still grow.
      for (uint64_t i = 0; i < bytes; ++i) base::append_utf8(out, p[i]);
      break;
    case U16: {
      uint64_t n = bytes / 2;
      out.reserve(n);
      for (uint64_t i = 0; i < n; ++i) {
        uint32_t u = p[2 * i] | (p[2 * i + 1] << 8);
        // The test on i + 1 keeps the look at the next unit inside the string. A high surrogate
        // that comes last, or has no low one after it, falls through to the trap below.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
          uint32_t l = p[2 * i + 2] | (p[2 * i + 3] << 8);
          if (l >= 0xDC00 && l <= 0xDFFF) {
            // The reverse of the split in to_utf16: 0xD83D and 0xDE00 give 0x10000 + 0xF400 +
            // 0x200 = 0x1F600. The extra step of `i` then passes over the low half.
            base::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
            ++i;
            continue;
          }
        }
        if (u >= 0xD800 && u <= 0xDFFF) return std::unexpected(abi_trap("invalid utf-16 string"));
        base::append_utf8(out, u);
      }
      break;
    }
  }
  return out;
}

struct Range {
  uint32_t ptr;
  uint32_t units;  // tagged code units
};

// Stores host text (UTF-8) in the guest's encoding into memory from realloc,
// following the standard's allocation sequence so a guest realloc sees the
// same calls whatever engine runs it.
std::expected<Range, Trap> store_string_into_range(AbiContext& cx, const std::string& s) {
  if (!base::is_valid_utf8(s)) return std::unexpected(abi_trap("invalid utf-8 string"));
  uint64_t units = s.size();
  if (units > 0x7FFF'FFFF)
    if (auto t = check_string_length(units)) return std::unexpected(*t);
  if (!cx.opts.memory) return std::unexpected(abi_trap("the canonical options name no memory"));
  uint32_t n = static_cast<uint32_t>(units);
  switch (cx.opts.encoding) {
    case StringEncoding::Utf8: {
      // The allowance is charged before the allocation, so a string beyond it fails without
      // running guest code. An empty string still makes its realloc call, with size 0.
      if (auto t = charge(cx, n)) return std::unexpected(*t);
      auto ptr = reallocate(cx, 0, 0, 1, n);
      if (!ptr) return std::unexpected(ptr.error());
      if (n) std::memcpy(base_of(*cx.opts.memory) + *ptr, s.data(), n);
      return Range{*ptr, n};
    }
    case StringEncoding::Utf16: {
      auto u16 = to_utf16(s);
      // Two bytes for each UTF-8 byte is the upper bound for UTF-16. The block is allocated at
      // that size and given back down to what was used: "é" is 2 bytes of UTF-8, so 4 bytes are
      // asked for, one unit is written, and a second call shrinks the block from 4 to 2.
      uint64_t worst = uint64_t{n} * 2;
      if (auto t = check_string_length(worst)) return std::unexpected(*t);
      if (auto t = charge(cx, u16.size() * 2)) return std::unexpected(*t);
      auto ptr = reallocate(cx, 0, 0, 2, static_cast<uint32_t>(worst));
      if (!ptr) return std::unexpected(ptr.error());
      // Taken after the allocation, which may have moved the memory.
      uint8_t* d = base_of(*cx.opts.memory) + *ptr;
      for (size_t i = 0; i < u16.size(); ++i) store_int(Mem{d, 0}, static_cast<uint32_t>(2 * i), u16[i], 2);
      uint32_t used = static_cast<uint32_t>(u16.size() * 2);
      if (used < worst) {
        // Shrinking is a realloc like any other and may return another address, so the pointer is
        // replaced before it is handed back.
        ptr = reallocate(cx, *ptr, static_cast<uint32_t>(worst), 2, used);
        if (!ptr) return std::unexpected(ptr.error());
      }
      return Range{*ptr, static_cast<uint32_t>(u16.size())};
    }
    case StringEncoding::Latin1Utf16: {
      auto u16 = to_utf16(s);
      bool latin1 = true;
      // Surrogates lie above 0xFF, so a character outside the 16-bit range also rules out Latin-1.
      for (uint16_t u : u16) latin1 = latin1 && u < 0x100;
      // The first block is sized for Latin-1 at one byte per UTF-8 byte, which is enough since a
      // Latin-1 character takes one or two of them. Its alignment is already 2, because the same
      // block may be enlarged for UTF-16 below.
      auto ptr = reallocate(cx, 0, 0, 2, n);
      if (!ptr) return std::unexpected(ptr.error());
      if (latin1) {
        if (auto t = charge(cx, u16.size())) return std::unexpected(*t);
        uint8_t* d = base_of(*cx.opts.memory) + *ptr;
        for (size_t i = 0; i < u16.size(); ++i) d[i] = static_cast<uint8_t>(u16[i]);
        // Characters from 0x80 to 0xFF took two bytes of UTF-8 but one here, so "é" leaves one of
        // its two bytes unused and the block is shrunk to 1.
        uint32_t used = static_cast<uint32_t>(u16.size());
        if (used < n) {
          ptr = reallocate(cx, *ptr, n, 2, used);
          if (!ptr) return std::unexpected(ptr.error());
        }
        return Range{*ptr, used};
      }
      uint64_t worst = uint64_t{n} * 2;
      if (auto t = check_string_length(worst)) return std::unexpected(*t);
      if (auto t = charge(cx, u16.size() * 2)) return std::unexpected(*t);
      // Nothing has been written to the first block yet; the units come from the host's copy, so
      // the result does not depend on what realloc carries over.
      ptr = reallocate(cx, *ptr, n, 2, static_cast<uint32_t>(worst));
      if (!ptr) return std::unexpected(ptr.error());
      uint8_t* d = base_of(*cx.opts.memory) + *ptr;
      for (size_t i = 0; i < u16.size(); ++i) store_int(Mem{d, 0}, static_cast<uint32_t>(2 * i), u16[i], 2);
      uint32_t used = static_cast<uint32_t>(u16.size() * 2);
      if (used < worst) {
        ptr = reallocate(cx, *ptr, static_cast<uint32_t>(worst), 2, used);
        if (!ptr) return std::unexpected(ptr.error());
      }
      // The unit count goes out with the tag, which is how load_string_from_range and the guest
      // tell it from a Latin-1 length.
      return Range{*ptr, static_cast<uint32_t>(u16.size()) | utf16_tag};
    }
  }
  return std::unexpected(abi_trap("unknown string encoding"));
}

// Every NaN becomes the one quiet pattern, so the sign and payload bits a guest left in it do not
// reach the host's value. Other numbers pass unchanged, including negative zero.
float canonical32(float f) {
  if (std::isnan(f)) return std::bit_cast<float>(0x7fc00000u);
  return f;
}
double canonical64(double f) {
  if (std::isnan(f)) return std::bit_cast<double>(0x7ff8000000000000ull);
  return f;
}

// Refuses surrogates and anything from 0x110000 up. It is used for characters read from the guest,
// and also by store_value and lower_flat to check the host's characters before they are written.
std::expected<Val, Trap> to_char(uint64_t i) {
  if (i >= 0x110000 || (i >= 0xD800 && i <= 0xDFFF)) return std::unexpected(abi_trap("invalid `char` bit pattern"));
  return Val::character(static_cast<char32_t>(i));
}

// The cast cuts the raw bits to the kind's width before they are stored, so higher bits do not
// matter: 0x1FF read as U8 gives 255 and as S8 gives -1.
Val make_int(TypeKind k, uint64_t raw) {
  switch (k) {
    case TypeKind::S8: return Val::integer(k, static_cast<int8_t>(raw));
    case TypeKind::S16: return Val::integer(k, static_cast<int16_t>(raw));
    case TypeKind::S32: return Val::integer(k, static_cast<int32_t>(raw));
    case TypeKind::U8: return Val::integer(k, static_cast<uint8_t>(raw));
    case TypeKind::U16: return Val::integer(k, static_cast<uint16_t>(raw));
    case TypeKind::U32: return Val::integer(k, static_cast<uint32_t>(raw));
    default: return Val{k, raw, 0, 0, {}, {}};
  }
}

Trap discriminant_trap(TypeKind k, uint64_t d) {
  if (k == TypeKind::Option) return abi_trap("invalid option discriminant");
  if (k == TypeKind::Result) return abi_trap("invalid expected discriminant");
  return abi_trap("unexpected discriminant: " + std::to_string(d));
}

// Sets the kind and the case only; the caller appends the payload when the case has one.
Val make_case(TypeKind k, uint32_t index) {
  Val v;
  v.kind = k;
  v.index = index;
  return v;
}

// Passes ownership out of the guest: the handle leaves the instance's table and only its
// representation goes on. The checks come before the removal, so a refused handle is still in the
// table.
std::expected<Val, Trap> lift_own(AbiContext& cx, uint32_t i, const ValueType& t) {
  if (!cx.instance) return std::unexpected(abi_trap("unknown handle index " + std::to_string(i)));
  auto e = cx.instance->handles.get(i);
  if (!e) return std::unexpected(e.error());
  if ((*e)->type != t.resource) return std::unexpected(abi_trap("handle index " + std::to_string(i) + " is of another resource type"));
  if (!(*e)->own) return std::unexpected(abi_trap("handle index " + std::to_string(i) + " is a borrow, not an owned handle"));
  // A handle lent to a call still running may not be given away, or the borrower would be left
  // with a resource whose owner is gone.
  if ((*e)->lends != 0) return std::unexpected(abi_trap("handle index " + std::to_string(i) + " is lent out"));
  auto h = cx.instance->handles.remove(i);
  return Val::own(h->rep);
}

// Leaves the handle where it is and hands out its representation. An owned handle counts one more
// lend and is noted in the scope, whose close takes the lend back; until then lift_own refuses it.
// A handle that is itself a borrow is passed on without a count.
std::expected<Val, Trap> lift_borrow(AbiContext& cx, uint32_t i, const ValueType& t) {
  if (!cx.instance) return std::unexpected(abi_trap("unknown handle index " + std::to_string(i)));
  auto e = cx.instance->handles.get(i);
  if (!e) return std::unexpected(e.error());
  if ((*e)->type != t.resource) return std::unexpected(abi_trap("handle index " + std::to_string(i) + " is of another resource type"));
  if ((*e)->own && cx.scope) {
    ++(*e)->lends;
    cx.scope->lenders.emplace_back(&cx.instance->handles, i);
  }
  return Val::borrow((*e)->rep);
}

// Turns a resource's representation into something the receiving instance can hold. An owned one
// gets a new handle. A borrow gets a handle tied to the call and raises the scope's count, which
// must be back at zero when CallScope::close looks at it, or the call traps.
std::expected<uint32_t, Trap> lower_handle(AbiContext& cx, const Val& v, const ValueType& t) {
  if (!cx.instance) return std::unexpected(abi_trap("handles need a component instance"));
  HandleTable::Entry e;
  e.type = t.resource;
  e.rep = static_cast<uint32_t>(v.bits);
  if (t.kind == TypeKind::Own) {
    e.own = true;
  } else {
    // A borrow of a resource the callee defines itself is passed as its
    // representation; any other gets a handle scoped to the call.
    if (t.resource && t.resource->owner && t.resource->owner == cx.instance) return e.rep;
    e.scope = cx.scope;
    if (cx.scope) ++cx.scope->borrows;
  }
  return cx.instance->handles.add(std::move(e));
}

}  // namespace

// ---------------------------------------------------------------- load/store

namespace abi {

// Declared ahead because load and this function call each other for nested lists.
std::expected<Val, Trap> load_list_from_range(AbiContext& cx, uint32_t ptr, uint32_t length, const ValueType& elem);

namespace {
// A map travels as the list of its entries.
TypeRef entry_type(const ValueType& map) { return types::tuple({map.key, map.elem}); }
}  // namespace

std::expected<Val, Trap> load(AbiContext& cx, uint32_t ptr, const ValueType& t) {
  auto m = memory_of(cx);
  if (!m) return std::unexpected(m.error());
  // Callers check the whole value's range; re-checked here so a caller
  // slip cannot read outside the memory.
  if (uint64_t{ptr} + elem_size(t) > m->size) return std::unexpected(abi_trap("pointer out of bounds"));
  switch (t.kind) {
    // Any byte other than zero reads as true; on the way back only 0 or 1 is written.
    case TypeKind::Bool: return Val::boolean(load_int(*m, ptr, 1) != 0);
    case TypeKind::S8:
    case TypeKind::U8:
    case TypeKind::S16:
    case TypeKind::U16:
    case TypeKind::S32:
    case TypeKind::U32:
    case TypeKind::S64:
    case TypeKind::U64: return make_int(t.kind, load_int(*m, ptr, elem_size(t)));
    case TypeKind::F32: return Val::f32(canonical32(std::bit_cast<float>(static_cast<uint32_t>(load_int(*m, ptr, 4)))));
    case TypeKind::F64: return Val::f64(canonical64(std::bit_cast<double>(load_int(*m, ptr, 8))));
    case TypeKind::Char: return to_char(load_int(*m, ptr, 4));
    case TypeKind::String: {
      // A string's place holds two 32-bit words, the pointer and then the length, and the text
      // itself lies elsewhere; its range is checked by the callee.
      auto s = load_string_from_range(cx, static_cast<uint32_t>(load_int(*m, ptr, 4)),
                                      static_cast<uint32_t>(load_int(*m, ptr + 4, 4)));
      if (!s) return std::unexpected(s.error());
      return Val::string(std::move(*s));
    }
    case TypeKind::List:
      return load_list_from_range(cx, static_cast<uint32_t>(load_int(*m, ptr, 4)),
                                  static_cast<uint32_t>(load_int(*m, ptr + 4, 4)), *t.elem);
    case TypeKind::Map:
      // The entry type is built on the spot and lives until the call returns, which is as long as
      // it is used.
      return load_list_from_range(cx, static_cast<uint32_t>(load_int(*m, ptr, 4)),
                                  static_cast<uint32_t>(load_int(*m, ptr + 4, 4)), *entry_type(t));
    case TypeKind::FixedList: {
      Val v = Val::list({});
      // The elements of a fixed list lie in the value itself, with no pointer or length word, and
      // their number comes from the type.
      for (uint32_t i = 0; i < t.length; ++i) {
        auto e = load(cx, ptr + i * elem_size(*t.elem), *t.elem);
        if (!e) return e;
        v.items.push_back(std::move(*e));
      }
      return v;
    }
    case TypeKind::Record:
    case TypeKind::Tuple: {
      Val v = t.kind == TypeKind::Record ? Val::record({}) : Val::tuple({});
      auto one = [&](const ValueType& f) -> std::optional<Trap> {
        // `ptr` is this call's own copy and serves as the running position: up to the field's
        // alignment, then past the field. A tuple of u8 and u32 placed at 16 reads 16 and then 20.
        ptr = align_to(ptr, alignment(f));
        auto e = load(cx, ptr, f);
        if (!e) return e.error();
        v.items.push_back(std::move(*e));
        ptr += elem_size(f);
        return std::nullopt;
      };
      for (const Field& f : t.fields)
        if (auto tr = one(*f.type)) return std::unexpected(*tr);
      for (const TypeRef& i : t.items)
        if (auto tr = one(*i)) return std::unexpected(*tr);
      return v;
    }
    case TypeKind::Variant:
    case TypeKind::Enum:
    case TypeKind::Option:
    case TypeKind::Result: {
      const size_t cases = case_count(t);
      uint32_t ds = discriminant_size(cases);
      uint64_t d = load_int(*m, ptr, ds);
      // Must come before case_type, which uses the discriminant as an index.
      if (d >= cases) return std::unexpected(discriminant_trap(t.kind, d));
      Val v = make_case(t.kind, static_cast<uint32_t>(d));
      if (const ValueType* ct = case_type(t, d)) {
        auto p = load(cx, ptr + payload_offset(t), *ct);
        if (!p) return p;
        v.items.push_back(std::move(*p));
      }
      return v;
    }
    case TypeKind::Flags: {
      uint64_t bits = load_int(*m, ptr, flags_size(t.names.size()));
      // Bits without a name are dropped: ten flags are read as 16 bits and masked with 0x3FF. The
      // shift is done in 64 bits.
      if (t.names.size() < 32) bits &= (uint64_t{1} << t.names.size()) - 1;
      return Val::flags(static_cast<uint32_t>(bits));
    }
    case TypeKind::Own: return lift_own(cx, static_cast<uint32_t>(load_int(*m, ptr, 4)), t);
    case TypeKind::Borrow: return lift_borrow(cx, static_cast<uint32_t>(load_int(*m, ptr, 4)), t);
    default: return std::unexpected(abi_trap(std::string("values of kind ") + kind_name(t.kind) + " need component-model async"));
  }
}

std::expected<Val, Trap> load_list_from_range(AbiContext& cx, uint32_t ptr, uint32_t length, const ValueType& elem) {
  uint64_t size = elem_size(elem);
  // Both factors fit 32 bits, so the 64-bit product cannot wrap and the limit below sees the true
  // size.
  uint64_t bytes = uint64_t{length} * size;
  if (bytes > max_list_bytes) return std::unexpected(abi_trap("list pointer/length out of bounds of memory"));
  // Applies to an empty list as well: a misaligned pointer traps even when the length is zero.
  if ((ptr & (alignment(elem) - 1)) != 0) return std::unexpected(abi_trap("list pointer is not aligned"));
  auto m = memory_of(cx);
  if (!m) return std::unexpected(m.error());
  if (uint64_t{ptr} + bytes > m->size) return std::unexpected(abi_trap("list pointer/length out of bounds of memory"));
  // Covers the elements' own bytes only; text and lists they point to are charged when they are
  // read in turn.
  if (auto t = charge(cx, bytes)) return std::unexpected(*t);
  const uint8_t* p = m->data + ptr;
  // Bytes, the common case (every stream read and write), move as one block.
  if (elem.kind == TypeKind::U8 || elem.kind == TypeKind::S8)
    return Val::bytes(std::string(reinterpret_cast<const char*>(p), length), elem.kind);
  Val v = Val::list({});
  v.items.reserve(length);
  // Other scalars are read in one loop over the checked range, without
  // the dispatch and range check of a load per element.
  switch (elem.kind) {
    case TypeKind::Bool:
      for (uint32_t i = 0; i < length; ++i) v.items.push_back(Val::boolean(p[i] != 0));
      return v;
    case TypeKind::S16:
    case TypeKind::U16:
    case TypeKind::S32:
    case TypeKind::U32:
    case TypeKind::S64:
    case TypeKind::U64:
      for (uint32_t i = 0; i < length; ++i) v.items.push_back(make_int(elem.kind, load_int(*m, ptr + i * size, size)));
      return v;
    default: break;
  }
  // What is left goes through load one by one: floats and chars, which need their bits adjusted or
  // checked, and the compound kinds and handles, where a failing element ends the whole list.
  for (uint32_t i = 0; i < length; ++i) {
    auto e = load(cx, static_cast<uint32_t>(ptr + i * size), elem);
    if (!e) return e;
    v.items.push_back(std::move(*e));
  }
  return v;
}

namespace {
// Returns an optional that holds a trap in each case, so that functions returning an optional trap
// can pass it straight on.
std::optional<Trap> kind_mismatch(const Val& v, const ValueType& t) {
  return abi_trap(std::string("a host value of kind ") + kind_name(v.kind) + " where " + kind_name(t.kind) +
                  " was expected");
}
// Whether the host's value has the shape of the type at this level (a
// fault of the host, reported as a trap rather than written wrongly).
bool shape_ok(const Val& v, const ValueType& t) {
  // Looks at one level only; items are checked when the storing or lowering reaches them. The item
  // counts matter, because the code that follows indexes the items by the type's fields without
  // looking at the size again.
  switch (t.kind) {
    case TypeKind::FixedList: return v.kind == TypeKind::List && v.items.size() == t.length;
    case TypeKind::Record: return v.kind == TypeKind::Record && v.items.size() == t.fields.size();
    case TypeKind::Tuple: return v.kind == TypeKind::Tuple && v.items.size() == t.items.size();
    case TypeKind::Variant:
    case TypeKind::Enum:
    case TypeKind::Option:
    case TypeKind::Result: {
      if (v.kind != t.kind) return false;
      // The index is compared first, so case_type is asked only about a case that exists. A case
      // with a payload needs exactly one item, and one without needs none.
      return v.index < case_count(t) && (case_type(t, v.index) ? v.items.size() == 1 : v.items.empty());
    }
    case TypeKind::Map: return v.kind == TypeKind::List;
    default: return v.kind == t.kind;
  }
}

// Declared ahead for store_rows and store_list_into_range, which store_value itself calls for
// lists, so the three recurse into one another.
std::optional<Trap> store_value(AbiContext& cx, const Val& v, const ValueType& t, uint32_t ptr);

// The kinds whose stored bytes are just the low bytes of `bits`. Bool is left out because it is
// written as 0 or 1, char because it must be checked, and floats because their value is in
// `number`.
bool is_plain_int(TypeKind k) {
  switch (k) {
    case TypeKind::S8:
    case TypeKind::U8:
    case TypeKind::S16:
    case TypeKind::U16:
    case TypeKind::S32:
    case TypeKind::U32:
    case TypeKind::S64:
    case TypeKind::U64: return true;
    default: return false;
  }
}

// Stores integers of one width, little-endian, after checking each kind.
template <class U>
std::optional<Trap> store_ints(uint8_t* d, const std::vector<Val>& items, const ValueType& elem) {
  // The bounds and the kind are read once: the stores through `d` could
  // alias them for all the compiler knows, and would reload them each time.
  const Val* const v = items.data();
  const size_t n = items.size();
  const TypeKind kind = elem.kind;
  for (size_t i = 0; i < n; ++i) {
    // Checked as it goes, so on a mismatch the elements before it have already been written; the
    // trap tells the caller not to use the block.
    if (v[i].kind != kind) return kind_mismatch(v[i], elem);
    const U x = static_cast<U>(v[i].bits);
    std::memcpy(d + i * sizeof(U), &x, sizeof(U));
  }
  return std::nullopt;
}

// Sets the size of the array of columns on the stack in store_rows. store_list_into_range compares
// the field count with it first and stores wider rows element by element.
constexpr size_t max_row_fields = 16;

// Stores rows of a record or tuple type (a host's table of records with
// strings, the common list that is not bytes): the fields' offsets are
// worked out once for the whole list, and scalar and string fields are
// stored by kind without a recursive descent per field. Checks, realloc
// calls and writes come in the order the element-by-element store makes.
std::optional<Trap> store_rows(AbiContext& cx, const std::vector<Val>& rows, const ValueType& elem, uint32_t base,
                               uint32_t size) {
  struct Column {
    const ValueType* type;
    uint32_t offset;
    uint32_t bytes;
  };
  Column fields[max_row_fields];
  size_t n = 0;
  uint32_t at = 0;
  auto add = [&](const ValueType& f) {
    // Follows the same stepping as compute_size. For a tuple of u8 and string the offsets are 0
    // and 4, the string's two words take 8 bytes, and the row size passed in is 12.
    at = align_to(at, alignment(f));
    fields[n++] = Column{&f, at, elem_size(f)};
    at += elem_size(f);
  };
  for (const Field& f : elem.fields) add(*f.type);
  for (const TypeRef& t : elem.items) add(*t);
  uint8_t* mem = base_of(*cx.opts.memory);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Val& row = rows[i];
    // Comes before the loop over the columns, which would read past the end of a row with too few
    // items.
    if (!shape_ok(row, elem)) return kind_mismatch(row, elem);
    // Cannot overflow: the caller limited the list's total bytes to 0x7FFFFFFF and realloc's block
    // was checked to end inside the memory.
    const uint32_t row_at = base + static_cast<uint32_t>(i) * size;
    for (size_t k = 0; k < n; ++k) {
      const Val& v = row.items[k];
      const ValueType& t = *fields[k].type;
      const uint32_t ptr = row_at + fields[k].offset;
      if (is_plain_int(t.kind)) {
        if (v.kind != t.kind) return kind_mismatch(v, t);
        store_int(Mem{mem, 0}, ptr, v.bits, fields[k].bytes);
        continue;
      }
      if (t.kind == TypeKind::String) {
        if (v.kind != TypeKind::String) return kind_mismatch(v, t);
        auto r = store_string_into_range(cx, v.text);
        if (!r) return r.error();
        mem = base_of(*cx.opts.memory);  // realloc may have grown the memory
        store_int(Mem{mem, 0}, ptr, r->ptr, 4);
        store_int(Mem{mem, 0}, ptr + 4, r->units, 4);
        continue;
      }
      if (auto tr = store_value(cx, v, t, ptr)) return tr;
      // Nested strings and lists may have called realloc in there, so the base is taken again for
      // the next field.
      mem = base_of(*cx.opts.memory);
    }
  }
  return std::nullopt;
}

std::expected<Range, Trap> store_list_into_range(AbiContext& cx, const Val& v, const ValueType& elem) {
  // A packed list holds bytes of one kind; another element type is the
  // same mismatch its first element would be.
  if (v.packed() && v.packed_kind() != elem.kind)
    return std::unexpected(*kind_mismatch(Val::integer(v.packed_kind(), 0), elem));
  const size_t length = v.list_size();
  uint64_t size = elem_size(elem);
  uint64_t bytes = length * size;
  // Keeps the total within 31 bits, so the narrowing to 32 bits in the calls and offsets below
  // loses nothing.
  if (bytes > 0x7FFF'FFFF) return std::unexpected(abi_trap("list length of " + std::to_string(length) + " too large to copy into wasm"));
  if (auto t = charge(cx, bytes)) return std::unexpected(*t);
  // An empty list also makes this call, with size 0, and passes on whatever pointer the guest
  // returns.
  auto ptr = reallocate(cx, 0, 0, alignment(elem), static_cast<uint32_t>(bytes));
  if (!ptr) return std::unexpected(ptr.error());
  // reallocate checked the whole range against the memory, which never
  // shrinks: the elements need no check of their own.
  if (v.packed()) {
    if (bytes) std::memcpy(base_of(*cx.opts.memory) + *ptr, v.text.data(), bytes);
    return Range{*ptr, static_cast<uint32_t>(length)};
  }
  // Integers store no handles and call nothing: one pass with the memory's
  // base taken once.
  if (is_plain_int(elem.kind)) {
    uint8_t* d = base_of(*cx.opts.memory) + *ptr;
    std::optional<Trap> bad;
    // The width follows from the element kind, so only 1, 2, 4 and 8 occur here.
    switch (size) {
      case 1: bad = store_ints<uint8_t>(d, v.items, elem); break;
      case 2: bad = store_ints<uint16_t>(d, v.items, elem); break;
      case 4: bad = store_ints<uint32_t>(d, v.items, elem); break;
      default: bad = store_ints<uint64_t>(d, v.items, elem); break;
    }
    if (bad) return std::unexpected(*bad);
    return Range{*ptr, static_cast<uint32_t>(length)};
  }
  if ((elem.kind == TypeKind::Record || elem.kind == TypeKind::Tuple) &&
      elem.fields.size() + elem.items.size() <= max_row_fields) {
    if (auto tr = store_rows(cx, v.items, elem, *ptr, static_cast<uint32_t>(size))) return std::unexpected(*tr);
    return Range{*ptr, static_cast<uint32_t>(length)};
  }
  // The general way, for floats, bools, chars, strings, nested lists, variants, handles and rows
  // with too many fields. store_value takes the base afresh for each write, since an element may
  // call realloc.
  for (size_t i = 0; i < length; ++i)
    if (auto tr = store_value(cx, v.items[i], elem, static_cast<uint32_t>(*ptr + i * size))) return std::unexpected(*tr);
  return Range{*ptr, static_cast<uint32_t>(length)};
}
}  // namespace

// The entry for values whose place has not been checked yet. It checks the full size once, and
// store_value then relies on that for each part inside it.
std::optional<Trap> store(AbiContext& cx, const Val& v, const ValueType& t, uint32_t ptr) {
  if (!shape_ok(v, t)) return kind_mismatch(v, t);
  auto m0 = memory_of(cx);
  if (!m0) return m0.error();
  if (uint64_t{ptr} + elem_size(t) > m0->size) return abi_trap("pointer out of bounds");
  return store_value(cx, v, t, ptr);
}

namespace {
// Stores a value whose whole range the caller checked against the memory:
// its parts lie inside it, so only their shapes are checked on the way.
std::optional<Trap> store_value(AbiContext& cx, const Val& v, const ValueType& t, uint32_t ptr) {
  if (!shape_ok(v, t)) return kind_mismatch(v, t);
  // Realloc may move the memory: take its base afresh after each call.
  // The size is not needed: the range was checked.
  auto mem = [&] { return Mem{base_of(*cx.opts.memory), 0}; };
  switch (t.kind) {
    case TypeKind::Bool: store_int(mem(), ptr, v.bits ? 1 : 0, 1); return std::nullopt;
    case TypeKind::S8:
    case TypeKind::U8:
    case TypeKind::S16:
    case TypeKind::U16:
    case TypeKind::S32:
    case TypeKind::U32:
    case TypeKind::S64:
    case TypeKind::U64: store_int(mem(), ptr, v.bits, elem_size(t)); return std::nullopt;
    case TypeKind::F32: store_int(mem(), ptr, std::bit_cast<uint32_t>(static_cast<float>(v.number)), 4); return std::nullopt;
    case TypeKind::F64: store_int(mem(), ptr, std::bit_cast<uint64_t>(v.number), 8); return std::nullopt;
    case TypeKind::Char:
      if (auto c = to_char(v.bits); !c) return c.error();
      store_int(mem(), ptr, v.bits, 4);
      return std::nullopt;
    case TypeKind::String: {
      // The text is stored first and its pointer and length written afterwards: allocating it may
      // move the memory, and mem() then gives the new base.
      auto r = store_string_into_range(cx, v.text);
      if (!r) return r.error();
      store_int(mem(), ptr, r->ptr, 4);
      store_int(mem(), ptr + 4, r->units, 4);
      return std::nullopt;
    }
    case TypeKind::List:
    case TypeKind::Map: {
      auto r = store_list_into_range(cx, v, t.kind == TypeKind::Map ? *entry_type(t) : *t.elem);
      if (!r) return r.error();
      store_int(mem(), ptr, r->ptr, 4);
      store_int(mem(), ptr + 4, r->units, 4);
      return std::nullopt;
    }
    case TypeKind::FixedList:
      for (uint32_t i = 0; i < t.length; ++i)
        if (auto tr = store_value(cx, v.items[i], *t.elem, ptr + i * elem_size(*t.elem))) return tr;
      return std::nullopt;
    case TypeKind::Record:
    case TypeKind::Tuple: {
      size_t k = 0;
      auto one = [&](const ValueType& f) -> std::optional<Trap> {
        ptr = align_to(ptr, alignment(f));
        // `k` runs on through both loops below, matching the value's items with the type's fields
        // in order.
        if (auto tr = store_value(cx, v.items[k++], f, ptr)) return tr;
        ptr += elem_size(f);
        return std::nullopt;
      };
      for (const Field& f : t.fields)
        if (auto tr = one(*f.type)) return tr;
      for (const TypeRef& i : t.items)
        if (auto tr = one(*i)) return tr;
      return std::nullopt;
    }
    case TypeKind::Variant:
    case TypeKind::Enum:
    case TypeKind::Option:
    case TypeKind::Result: {
      // Only the discriminant and the chosen payload are written. Padding and the rest of the
      // payload area, when another case is larger, keep the bytes that were there.
      store_int(mem(), ptr, v.index, discriminant_size(case_count(t)));
      if (const ValueType* ct = case_type(t, v.index)) return store_value(cx, v.items[0], *ct, ptr + payload_offset(t));
      return std::nullopt;
    }
    case TypeKind::Flags: store_int(mem(), ptr, v.bits, flags_size(t.names.size())); return std::nullopt;
    case TypeKind::Own:
    case TypeKind::Borrow: {
      auto h = lower_handle(cx, v, t);
      if (!h) return h.error();
      store_int(mem(), ptr, *h, 4);
      return std::nullopt;
    }
    default: return abi_trap(std::string("values of kind ") + kind_name(t.kind) + " need component-model async");
  }
}
}  // namespace

// ---------------------------------------------------------------- flat

namespace {

// A position in a row of core values. Reading past the end is not checked, so lift_values compares
// the number of values with the flat count before it starts.
struct FlatReader {
  std::span<const Value> values;
  size_t i = 0;
  // The next value as raw bits, whatever its core type.
  uint64_t next() {
    const Value& v = values[i++];
    switch (v.type) {
      // Goes through an unsigned 32-bit type so that a negative i32 is not sign-extended: -1 gives
      // 0xFFFFFFFF, with the upper half clear.
      case ValType::i32: return static_cast<uint32_t>(v.i32);
      case ValType::i64: return static_cast<uint64_t>(v.i64);
      case ValType::f32: return v.f32_bits();
      case ValType::f64: return v.f64_bits();
      default: return 0;
    }
  }
};

std::expected<Val, Trap> lift_flat(AbiContext& cx, FlatReader& r, const ValueType& t) {
  switch (t.kind) {
    case TypeKind::Bool: return Val::boolean(static_cast<uint32_t>(r.next()) != 0);
    case TypeKind::S8:
    case TypeKind::U8:
    case TypeKind::S16:
    case TypeKind::U16:
    case TypeKind::S32:
    case TypeKind::U32: return make_int(t.kind, static_cast<uint32_t>(r.next()));
    case TypeKind::S64:
    case TypeKind::U64: return make_int(t.kind, r.next());
    case TypeKind::F32: return Val::f32(canonical32(std::bit_cast<float>(static_cast<uint32_t>(r.next()))));
    case TypeKind::F64: return Val::f64(canonical64(std::bit_cast<double>(r.next())));
    case TypeKind::Char: return to_char(static_cast<uint32_t>(r.next()));
    case TypeKind::String: {
      // Read in two statements because C++ does not fix the order in which arguments are
      // evaluated; as arguments, the two reads could swap pointer and length.
      uint32_t ptr = static_cast<uint32_t>(r.next());
      uint32_t len = static_cast<uint32_t>(r.next());
      auto s = load_string_from_range(cx, ptr, len);
      if (!s) return std::unexpected(s.error());
      return Val::string(std::move(*s));
    }
    case TypeKind::List:
    case TypeKind::Map: {
      uint32_t ptr = static_cast<uint32_t>(r.next());
      uint32_t len = static_cast<uint32_t>(r.next());
      return load_list_from_range(cx, ptr, len, t.kind == TypeKind::Map ? *entry_type(t) : *t.elem);
    }
    case TypeKind::FixedList: {
      Val v = Val::list({});
      for (uint32_t i = 0; i < t.length; ++i) {
        auto e = lift_flat(cx, r, *t.elem);
        if (!e) return e;
        v.items.push_back(std::move(*e));
      }
      return v;
    }
    case TypeKind::Record:
    case TypeKind::Tuple: {
      Val v = t.kind == TypeKind::Record ? Val::record({}) : Val::tuple({});
      for (const Field& f : t.fields) {
        auto e = lift_flat(cx, r, *f.type);
        if (!e) return e;
        v.items.push_back(std::move(*e));
      }
      for (const TypeRef& i : t.items) {
        auto e = lift_flat(cx, r, *i);
        if (!e) return e;
        v.items.push_back(std::move(*e));
      }
      return v;
    }
    case TypeKind::Variant:
    case TypeKind::Enum:
    case TypeKind::Option:
    case TypeKind::Result: {
      // The number of slots the cases share, without the one for the discriminant.
      const uint32_t joined = flat_count(t) - 1;
      uint64_t d = static_cast<uint32_t>(r.next());
      if (d >= case_count(t)) return std::unexpected(discriminant_trap(t.kind, d));
      Val v = make_case(t.kind, static_cast<uint32_t>(d));
      size_t start = r.i;
      if (const ValueType* ct = case_type(t, d)) {
        // The case's own flat types, each read from the joined slot and
        // narrowed back: i64 slots carry i32/f32/f64 bits, i32 slots f32 bits.
        std::vector<ValType> own;
        flatten(*ct, own);
        std::vector<Value> narrowed;
        narrowed.reserve(own.size());
        for (size_t k = 0; k < own.size(); ++k) {
          uint64_t bits = r.next();
          Value x;
          x.type = own[k];
          switch (own[k]) {
            case ValType::i32: x.i32 = static_cast<int32_t>(static_cast<uint32_t>(bits)); break;
            case ValType::i64: x.i64 = static_cast<int64_t>(bits); break;
            case ValType::f32: x.f32 = std::bit_cast<float>(static_cast<uint32_t>(bits)); break;
            case ValType::f64: x.f64 = std::bit_cast<double>(bits); break;
            default: break;
          }
          narrowed.push_back(x);
        }
        // The payload is lifted from its own narrowed values, so its reader sees the types it
        // would have outside a variant, and the outer position does not depend on how many it
        // takes.
        FlatReader inner{narrowed, 0};
        auto p = lift_flat(cx, inner, *ct);
        if (!p) return p;
        v.items.push_back(std::move(*p));
      }
      // Goes past the shared slots whether or not this case used them. For a result of u8 or
      // string, two slots are shared; the u8 case reads one, and without this step the next value
      // would start at the unused one.
      r.i = start + joined;
      return v;
    }
    case TypeKind::Flags: {
      uint64_t bits = static_cast<uint32_t>(r.next());
      if (t.names.size() < 32) bits &= (uint64_t{1} << t.names.size()) - 1;
      return Val::flags(static_cast<uint32_t>(bits));
    }
    case TypeKind::Own: return lift_own(cx, static_cast<uint32_t>(r.next()), t);
    case TypeKind::Borrow: return lift_borrow(cx, static_cast<uint32_t>(r.next()), t);
    default: return std::unexpected(abi_trap(std::string("values of kind ") + kind_name(t.kind) + " need component-model async"));
  }
}

Value core_value(ValType type, uint64_t bits) {
  Value x;
  x.type = type;
  switch (type) {
    case ValType::i32: x.i32 = static_cast<int32_t>(static_cast<uint32_t>(bits)); break;
    case ValType::i64: x.i64 = static_cast<int64_t>(bits); break;
    case ValType::f32: x.f32 = std::bit_cast<float>(static_cast<uint32_t>(bits)); break;
    case ValType::f64: x.f64 = std::bit_cast<double>(bits); break;
    default: break;
  }
  return x;
}
uint64_t bits_of(const Value& v) { return FlatReader{std::span<const Value>(&v, 1), 0}.next(); }

// Appends the flat values to `out`. On a trap some may already have been added, and lower_values
// then drops the whole vector.
std::optional<Trap> lower_flat(AbiContext& cx, const Val& v, const ValueType& t, std::vector<Value>& out) {
  if (!shape_ok(v, t)) return kind_mismatch(v, t);
  switch (t.kind) {
    case TypeKind::Bool: out.push_back(Value::from_i32(v.bits ? 1 : 0)); return std::nullopt;
    case TypeKind::S8:
    case TypeKind::U8:
    case TypeKind::S16:
    case TypeKind::U16:
    case TypeKind::S32:
    case TypeKind::U32: out.push_back(Value::from_i32(static_cast<int32_t>(v.bits))); return std::nullopt;
    case TypeKind::S64:
    case TypeKind::U64: out.push_back(Value::from_i64(static_cast<int64_t>(v.bits))); return std::nullopt;
    case TypeKind::F32: out.push_back(Value::from_f32(static_cast<float>(v.number))); return std::nullopt;
    case TypeKind::F64: out.push_back(Value::from_f64(v.number)); return std::nullopt;
    case TypeKind::Char:
      if (auto c = to_char(v.bits); !c) return c.error();
      out.push_back(Value::from_i32(static_cast<int32_t>(v.bits)));
      return std::nullopt;
    case TypeKind::String: {
      auto r = store_string_into_range(cx, v.text);
      if (!r) return r.error();
      out.push_back(Value::from_i32(static_cast<int32_t>(r->ptr)));
      out.push_back(Value::from_i32(static_cast<int32_t>(r->units)));
      return std::nullopt;
    }
    case TypeKind::List:
    case TypeKind::Map: {
      auto r = store_list_into_range(cx, v, t.kind == TypeKind::Map ? *entry_type(t) : *t.elem);
      if (!r) return r.error();
      out.push_back(Value::from_i32(static_cast<int32_t>(r->ptr)));
      out.push_back(Value::from_i32(static_cast<int32_t>(r->units)));
      return std::nullopt;
    }
    case TypeKind::FixedList:
      for (uint32_t i = 0; i < t.length; ++i)
        if (auto tr = lower_flat(cx, v.items[i], *t.elem, out)) return tr;
      return std::nullopt;
    case TypeKind::Record:
    case TypeKind::Tuple: {
      size_t k = 0;
      for (const Field& f : t.fields)
        if (auto tr = lower_flat(cx, v.items[k++], *f.type, out)) return tr;
      for (const TypeRef& i : t.items)
        if (auto tr = lower_flat(cx, v.items[k++], *i, out)) return tr;
      return std::nullopt;
    }
    case TypeKind::Variant:
    case TypeKind::Enum:
    case TypeKind::Option:
    case TypeKind::Result: {
      std::vector<ValType> flat = flatten_variant(t);
      out.push_back(Value::from_i32(static_cast<int32_t>(v.index)));
      // Slot 0 is the discriminant pushed just above, so the payload starts at slot 1 of the
      // joined types.
      size_t k = 1;
      if (const ValueType* ct = case_type(t, v.index)) {
        std::vector<Value> payload;
        if (auto tr = lower_flat(cx, v.items[0], *ct, payload)) return tr;
        for (const Value& p : payload) out.push_back(core_value(flat[k++], bits_of(p)));
      }
      // Slots this case does not fill are set to zero, so the number of values is the same for
      // every case. For a result of u8 or string, success with 7 becomes 0, 7, 0.
      for (; k < flat.size(); ++k) out.push_back(core_value(flat[k], 0));
      return std::nullopt;
    }
    case TypeKind::Flags: out.push_back(Value::from_i32(static_cast<int32_t>(v.bits))); return std::nullopt;
    case TypeKind::Own:
    case TypeKind::Borrow: {
      auto h = lower_handle(cx, v, t);
      if (!h) return h.error();
      out.push_back(Value::from_i32(static_cast<int32_t>(*h)));
      return std::nullopt;
    }
    default: return abi_trap(std::string("values of kind ") + kind_name(t.kind) + " need component-model async");
  }
}

// The size and alignment of a tuple of `types`, without making the tuple.
struct TupleLayout {
  uint32_t size = 0;
  uint32_t align = 1;
};
// Steps through the types as compute_size does for a tuple, so the area has the size and offsets a
// real tuple would have. An empty list gives size 0 and alignment 1.
TupleLayout tuple_layout(std::span<const TypeRef> types) {
  TupleLayout l;
  for (const TypeRef& t : types) {
    l.align = std::max(l.align, alignment(*t));
    l.size = align_to(l.size, alignment(*t)) + elem_size(*t);
  }
  l.size = align_to(l.size, l.align);
  return l;
}

// Checks the whole tuple at once: a start aligned for its strictest member, and an end inside the
// memory. Callers then step from member to member within it.
std::optional<Trap> check_area(AbiContext& cx, uint32_t ptr, std::span<const TypeRef> types) {
  const TupleLayout area = tuple_layout(types);
  if ((ptr & (area.align - 1)) != 0) return abi_trap("pointer not aligned");
  auto m = memory_of(cx);
  if (!m) return m.error();
  if (uint64_t{ptr} + area.size > m->size) return abi_trap("pointer out of bounds");
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<Val>, Trap> lift_values(AbiContext& cx, size_t max_flat, std::span<const Value> flat,
                                                  std::span<const TypeRef> types) {
  std::vector<Val> out;
  out.reserve(types.size());
  // The same comparison flat_signature makes for the core type, so `max_flat` has to be the limit
  // that signature was built with; otherwise a pointer would be read as a value or the reverse.
  if (flat_count(types) > max_flat) {
    // The reader does not check its bounds, so an empty list has to be caught before the pointer
    // is read.
    if (flat.empty()) return std::unexpected(abi_trap("missing pointer to the values"));
    uint32_t ptr = static_cast<uint32_t>(FlatReader{flat, 0}.next());
    if (auto tr = check_area(cx, ptr, types)) return std::unexpected(*tr);
    // The values lie in memory as the fields of a tuple.
    for (const TypeRef& t : types) {
      ptr = align_to(ptr, alignment(*t));
      auto v = load(cx, ptr, *t);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
      ptr += elem_size(*t);
    }
    return out;
  }
  // This check covers every read in lift_flat below. Values beyond the needed count are left
  // unread.
  if (flat.size() < flat_count(types)) return std::unexpected(abi_trap("too few flat values"));
  FlatReader r{flat, 0};
  for (const TypeRef& t : types) {
    auto v = lift_flat(cx, r, *t);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

std::expected<std::vector<Value>, Trap> lower_values(AbiContext& cx, size_t max_flat, std::span<const Val> values,
                                                     std::span<const TypeRef> types, std::optional<uint32_t> out_ptr) {
  if (values.size() != types.size()) return std::unexpected(abi_trap("wrong number of values"));
  // While values are lowered the instance may not call out: a realloc
  // that calls an import traps.
  bool restore = false;
  // The flag is restored only if this call cleared it, so a lowering that runs while it is already
  // off does not turn it on early.
  if (cx.instance && cx.instance->may_leave) {
    cx.instance->may_leave = false;
    restore = true;
  }
  struct Restore {
    InstanceState* inst;
    bool on;
    // Runs on every way out of the function, the traps included, so a failed lowering does not
    // leave the instance barred from calling out.
    ~Restore() {
      if (on) inst->may_leave = true;
    }
  } guard{cx.instance, restore};

  const size_t flat = flat_count(types);
  std::vector<Value> out;
  if (flat > max_flat) {
    // The values go to memory as the fields of a tuple.
    const TupleLayout area = tuple_layout(types);
    uint32_t ptr;
    // With a given address the values are written there and the returned list stays empty. Without
    // one, an area is allocated in the guest and its pointer becomes the only flat value.
    if (out_ptr) {
      ptr = *out_ptr;
    } else {
      auto p = reallocate(cx, 0, 0, area.align, area.size);
      if (!p) return std::unexpected(p.error());
      ptr = *p;
      out.push_back(Value::from_i32(static_cast<int32_t>(ptr)));
    }
    // Needed for both cases: a given address has not been checked here before, and for an
    // allocated one it confirms the range against the memory as it is now.
    if (auto tr = check_area(cx, ptr, types)) return std::unexpected(*tr);
    for (size_t i = 0; i < values.size(); ++i) {
      ptr = align_to(ptr, alignment(*types[i]));
      // store takes the memory's base and size anew for each value, since lowering the one before
      // may have called realloc.
      if (auto tr = store(cx, values[i], *types[i], ptr)) return std::unexpected(*tr);
      ptr += elem_size(*types[i]);
    }
    return out;
  }
  out.reserve(flat);
  for (size_t i = 0; i < values.size(); ++i)
    if (auto tr = lower_flat(cx, values[i], *types[i], out)) return std::unexpected(*tr);
  return out;
}

}  // namespace abi

}  // namespace wasm::component
