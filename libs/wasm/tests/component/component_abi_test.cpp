// The canonical ABI against a real memory and a realloc function: round
// trips of every sync type in the three string encodings, the layout of
// representative types, every trap text the host-call path promises (at
// the ABI, and again through real components both ways), the resource
// builtins and the host resource table.
#include <gtest/gtest.h>

#include "component/canonical_abi.hpp"
#include "component_text.hpp"
#include "wasm/component.hpp"
#include "wasm/component_resource_table.hpp"

namespace wc = wasm::component;
namespace ty = wasm::component::types;
using wasm::Value;

namespace {

// A store with one page of memory and a bump-allocating realloc whose
// answer a test can replace.
struct Guest {
  // The engine, the store and the memory are declared in this order because each is built from the
  // one before it.
  wasm::Engine engine;
  wasm::Store store{engine};
  // One page at least and at most: 65536 bytes that cannot grow. The edge addresses in the tests
  // count on that size.
  wasm::Memory memory = *wasm::Memory::create(store, wasm::MemoryType{{1, 1}, false});
  // Starts above the low addresses the tests fill by hand, such as 8 and 64, so that allocations
  // don't overwrite them.
  uint32_t next = 1024;
  // Consulted on each realloc call after during_realloc. An address it returns is handed back
  // unchecked, which lets a test give a bad one; nullopt falls through to the bump allocator.
  std::function<std::optional<uint32_t>(uint32_t align, uint32_t size)> answer;
  // Runs first in each realloc call. A trap it returns ends the call before any address is chosen.
  std::function<std::optional<wasm::Trap>()> during_realloc;
  // Counts each entry into realloc, including those that trap or are answered by the test.
  int calls = 0;
  wc::CanonOptions opts;
  wc::InstanceState instance;
  wc::CallScope scope;

  explicit Guest(wc::StringEncoding enc = wc::StringEncoding::Utf8) {
    opts.memory = memory;
    opts.encoding = enc;
    // The host function captures this and reads the Guest's members at call time. A Guest must
    // therefore stay where it was built, but a test may replace its memory, answer or
    // during_realloc afterwards.
    opts.realloc = wasm::Func::host(
        store, wasm::FuncType{{wasm::ValType::i32, wasm::ValType::i32, wasm::ValType::i32, wasm::ValType::i32}, {wasm::ValType::i32}},
        [this](wasm::Caller&, std::span<const Value> a, std::span<Value> r) -> std::optional<wasm::Trap> {
          ++calls;
          if (during_realloc)
            if (auto t = during_realloc()) return t;
          uint32_t old_ptr = a[0].i32, old_size = a[1].i32, align = a[2].i32, size = a[3].i32;
          if (answer)
            if (auto p = answer(align, size)) {
              r[0] = Value::from_i32(static_cast<int32_t>(*p));
              return std::nullopt;
            }
          // A block that shrinks or keeps its size stays where it is; only growth moves on to a
          // new block.
          if (old_ptr != 0 && size <= old_size) {
            r[0] = Value::from_i32(static_cast<int32_t>(old_ptr));
            return std::nullopt;
          }
          // Rounds up to a multiple of align, which must not be zero: with next at 1029 and align
          // 4, (1029 + 3) / 4 * 4 is 1032.
          next = (next + align - 1) / align * align;
          uint32_t p = next;
          next += size;
          // The smaller of the two sizes is copied, so the move reads nothing past the old block
          // and writes nothing past the new one.
          if (old_ptr != 0) std::memmove(memory.data() + p, memory.data() + old_ptr, std::min(old_size, size));
          r[0] = Value::from_i32(static_cast<int32_t>(p));
          return std::nullopt;
        });
  }
  // The context points into this Guest and at the caller's allowance, so both must outlive it.
  // Contexts made from one Guest share its instance and its scope.
  wc::AbiContext cx(uint64_t* allowance = nullptr) { return wc::AbiContext{store, opts, &instance, &scope, allowance}; }
  void poke32(uint32_t at, uint32_t v) { std::memcpy(memory.data() + at, &v, 4); }
  void poke(uint32_t at, std::string_view bytes) { std::memcpy(memory.data() + at, bytes.data(), bytes.size()); }
};

// Takes addresses and lengths as unsigned and keeps their bits, so a length with its top bit set
// passes through unchanged.
Value i32(uint32_t v) { return Value::from_i32(static_cast<int32_t>(v)); }

// Its twelve fields must match big_value position for position. They mix sizes and alignments, so
// a wrong offset in one field spoils the ones after it.
wc::TypeRef big_record() {
  return ty::record({{"a", ty::u8()}, {"b", ty::string()}, {"c", ty::list(ty::tuple({ty::u16(), ty::f64()}))},
                     {"d", ty::option(ty::char_())}, {"e", ty::result(ty::s64(), nullptr)},
                     {"f", ty::flags({"x", "y", "z"})}, {"g", ty::enum_({"p", "q"})},
                     {"h", ty::variant({{"i", ty::f32()}, {"j", ty::u64()}, {"k", nullptr}})}, {"l", ty::bool_()},
                     {"m", ty::s8()}, {"n", ty::s16()}, {"o", ty::u32()}});
}
wc::Val big_value(std::string text) {
  using wc::Val;
  // The numbers sit at the edges of their types, where a wrong width or sign would show: 65535 for
  // u16, -128 for s8, and 4000000000, which is negative if read as s32. Flags 5 sets bits 0 and 2
  // and leaves the one between clear.
  return Val::record({Val::u8(200), Val::string(std::move(text)),
                      Val::list({Val::tuple({Val::integer(wc::TypeKind::U16, 65535), Val::f64(-2.5)}),
                                 Val::tuple({Val::integer(wc::TypeKind::U16, 1), Val::f64(1e300)})}),
                      Val::some(Val::character(U'☃')), Val::ok(Val::integer(wc::TypeKind::S64, -7)), Val::flags(5),
                      Val::enumeration(1), Val::variant(0, Val::f32(1.5f)), Val::boolean(true),
                      Val::integer(wc::TypeKind::S8, -128), Val::integer(wc::TypeKind::S16, -2), Val::u32(4000000000u)});
}

TEST(ComponentAbi, ValuesSurviveLowerThenLiftInEveryEncoding) {
  for (auto enc : {wc::StringEncoding::Utf8, wc::StringEncoding::Utf16, wc::StringEncoding::Latin1Utf16}) {
    // The texts need different storage: none, ASCII, a letter that fits in Latin-1, and characters
    // beyond Latin-1, one of which takes a surrogate pair in UTF-16. In the Latin1Utf16 encoding
    // they reach both the narrow and the wide form.
    for (std::string text : {std::string(""), std::string("plain"), std::string("café"), std::string("☃☺️öツ𝄞")}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(enc)) + " " + text);
      Guest g(enc);
      // The second string makes the two values a sequence, so the record's end must be right for
      // the string after it to be found.
      std::vector<wc::TypeRef> types{big_record(), ty::string()};
      std::vector<wc::Val> values{big_value(text), wc::Val::string(text)};
      auto cx = g.cx();
      // Through memory (the record needs more than one flat value) ...
      auto flat = wc::abi::lower_values(cx, 1, values, types);
      ASSERT_TRUE(flat) << flat.error().message;
      // With at most one flat value allowed, the only value left is the address of the block that
      // holds both arguments.
      ASSERT_EQ(flat->size(), 1u);
      auto back = wc::abi::lift_values(cx, 1, *flat, types);
      ASSERT_TRUE(back) << back.error().message;
      EXPECT_EQ(*back, values);
      // ... and flat.
      auto flat2 = wc::abi::lower_values(cx, 64, values, types);
      // The record flattens to 17 values and the string to 2, so all 19 fit under a limit of 64
      // and the arguments themselves need no block in memory.
      ASSERT_TRUE(flat2) << flat2.error().message;
      EXPECT_EQ(flat2->size(), wc::abi::flatten(types).size());
      auto back2 = wc::abi::lift_values(cx, 64, *flat2, types);
      ASSERT_TRUE(back2) << back2.error().message;
      EXPECT_EQ(*back2, values);
    }
  }
}

TEST(ComponentAbi, StringsAreReadInTheGuestsEncoding) {
  struct Case {
    wc::StringEncoding enc;
    std::string bytes;
    // Counts code units, not bytes: the six UTF-16 bytes below are 3 units, one for the snowman
    // and two for the surrogate pair. In Latin1Utf16 the top bit marks the text as UTF-16 and the
    // remaining bits give the count, here 1.
    uint32_t units;
    std::string text;
  };
  const Case cases[] = {
      {wc::StringEncoding::Utf8, "\xe2\x98\x83", 3, "☃"},
      {wc::StringEncoding::Utf16, std::string("\x03\x26\x34\xd8\x1e\xdd", 6), 3, "☃𝄞"},
      {wc::StringEncoding::Latin1Utf16, "caf\xe9", 4, "café"},
      {wc::StringEncoding::Latin1Utf16, std::string("\x03\x26", 2), 1 | 0x8000'0000u, "☃"},
  };
  for (const Case& c : cases) {
    Guest g(c.enc);
    // Address 64 is even, as the two-byte encodings require.
    g.poke(64, c.bytes);
    auto cx = g.cx();
    Value flat[] = {i32(64), i32(c.units)};
    auto v = wc::abi::lift_values(cx, 16, flat, std::vector<wc::TypeRef>{ty::string()});
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ((*v)[0].text, c.text);
  }
}

TEST(ComponentAbi, LayoutAndFlatFormOfRepresentativeTypes) {
  struct Case {
    wc::TypeRef type;
    uint32_t size, align;
    std::vector<wasm::ValType> flat;
  };
  using VT = wasm::ValType;
  // 257 cases are one more than a single byte can number, which pushes the enum's discriminant to
  // two bytes. The loop makes the names distinct, from c0 to c256.
  std::vector<std::string> many(257, "c");
  for (size_t i = 0; i < many.size(); ++i) many[i] += std::to_string(i);
  // The record puts its fields at 0, 4 and 8, ends at 10 and is padded to 12. In the result the
  // discriminant takes a byte, the payload starts at 8 for the u64, and the whole takes 16.
  // Seventeen flags no longer fit in two bytes and take four. The tuple ends at 17 and is padded
  // to 24. Payloads of different cases share slots: f32 with u32 joins to i32, f32 with f64 to
  // i64.
  const Case cases[] = {
      {ty::record({{"a", ty::u8()}, {"b", ty::u32()}, {"c", ty::u16()}}), 12, 4, {VT::i32, VT::i32, VT::i32}},
      {ty::result(ty::u64(), ty::f32()), 16, 8, {VT::i32, VT::i64}},
      {ty::variant({{"a", ty::f32()}, {"b", ty::u32()}}), 8, 4, {VT::i32, VT::i32}},
      {ty::variant({{"a", ty::f32()}, {"b", ty::f64()}}), 16, 8, {VT::i32, VT::i64}},
      {ty::option(ty::string()), 12, 4, {VT::i32, VT::i32, VT::i32}},
      {ty::enum_(many), 2, 2, {VT::i32}},
      {ty::flags(std::vector<std::string>(17, "f")), 4, 4, {VT::i32}},
      {ty::fixed_list(ty::u16(), 3), 6, 2, {VT::i32, VT::i32, VT::i32}},
      {ty::tuple({ty::char_(), ty::s64(), ty::bool_()}), 24, 8, {VT::i32, VT::i64, VT::i32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(wc::to_string(*c.type));
    EXPECT_EQ(wc::abi::elem_size(*c.type), c.size);
    EXPECT_EQ(wc::abi::alignment(*c.type), c.align);
    std::vector<wasm::ValType> flat;
    wc::abi::flatten(*c.type, flat);
    EXPECT_EQ(flat, c.flat);
  }
  // A layout is worked out once per type and kept with it; a copy made to
  // be changed works out its own, and the original keeps its.
  auto narrow = ty::record({{"a", ty::u8()}});
  // Asked before the copy is made, so that the copy is taken from a type whose layout is already
  // worked out. Without this the check on the copy would prove nothing about a stale layout.
  EXPECT_EQ(wc::abi::elem_size(*narrow), 1u);
  wc::ValueType wider = *narrow;
  wider.fields.push_back({"b", ty::u64()});
  // The u8 sits at 0 and the u64 at 8, which gives 16 bytes.
  EXPECT_EQ(wc::abi::elem_size(wider), 16u);
  EXPECT_EQ(wc::abi::alignment(wider), 8u);
  EXPECT_EQ(wc::abi::elem_size(*narrow), 1u);
}

// The three payloads are f32, u64 and f64, which have only i64 in common. The f32 must cross that
// slot as its bits and come back as the same number, and the u64 with all bits set shows that none
// of the 64 are lost.
TEST(ComponentAbi, AVariantPayloadTravelsInJoinedSlots) {
  Guest g;
  auto t = ty::variant({{"a", ty::f32()}, {"b", ty::u64()}, {"c", ty::f64()}});
  std::vector<wc::TypeRef> types{t};
  for (auto v : {wc::Val::variant(0, wc::Val::f32(-0.75f)), wc::Val::variant(1, wc::Val::u64(~0ull)),
                 wc::Val::variant(2, wc::Val::f64(3.25))}) {
    auto cx = g.cx();
    std::vector<wc::Val> vs{v};
    auto flat = wc::abi::lower_values(cx, 16, vs, types);
    ASSERT_TRUE(flat);
    // One slot for the discriminant and one shared by the payloads, whichever case is set.
    ASSERT_EQ(flat->size(), 2u);
    EXPECT_EQ((*flat)[1].type, wasm::ValType::i64);
    auto back = wc::abi::lift_values(cx, 16, *flat, types);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)[0], v);
  }
}

// Every trap text of the host-call path, each from the smallest situation
// that reaches it.
TEST(ComponentAbi, TrapTexts) {
  // One resource type object is shared by the cases that name a handle, so those fail on the
  // handle index and not on its type.
  auto res = std::make_shared<wc::ResourceType>();
  res->name = "thing";
  struct Case {
    const char* text;
    std::function<std::optional<wasm::Trap>(Guest&)> run;
    wc::StringEncoding enc = wc::StringEncoding::Utf8;
  };
  // Returns the trap, or nullopt if the lift succeeded, which the loop below counts as a failure.
  // Values that flatten to more than max are read through a single pointer instead.
  auto lift = [](Guest& g, std::vector<Value> flat, std::vector<wc::TypeRef> types, size_t max = 16,
                 uint64_t* allowance = nullptr) -> std::optional<wasm::Trap> {
    auto cx = g.cx(allowance);
    auto r = wc::abi::lift_values(cx, max, flat, types);
    if (r) return std::nullopt;
    return r.error();
  };
  // Lowers with room for one flat value, as for a result. A string or a list flattens to two, so
  // it goes to memory: at out if given, else in a block from realloc.
  auto lower = [](Guest& g, std::vector<wc::Val> vs, std::vector<wc::TypeRef> types,
                  std::optional<uint32_t> out = std::nullopt) -> std::optional<wasm::Trap> {
    auto cx = g.cx();
    auto r = wc::abi::lower_values(cx, 1, vs, types, out);
    if (r) return std::nullopt;
    return r.error();
  };
  // One more than the 16 flat values that lift allows, so the arguments come from memory and the
  // first flat value is taken as their address.
  std::vector<wc::TypeRef> seventeen(17, ty::u32());
  // The addresses miss by little. Seventeen u32 need 68 bytes and only 64 remain at 65536 - 64; a
  // string's pointer and length need 8 bytes and only 4 remain at 65532. Of the ranges, 65530 + 7
  // and 65535 + 2 both end at 65537, one past the page, and two u32 from 65532 end at 65540.
  const Case cases[] = {
      {"pointer not aligned", [&](Guest& g) { return lift(g, {i32(2)}, seventeen); }},
      {"pointer out of bounds", [&](Guest& g) { return lift(g, {i32(65536 - 64)}, seventeen); }},
      {"pointer not aligned", [&](Guest& g) { return lower(g, {wc::Val::string("x")}, {ty::string()}, 6); }},
      {"pointer out of bounds", [&](Guest& g) { return lower(g, {wc::Val::string("x")}, {ty::string()}, 65532); }},
      {"string pointer not aligned to 2", [&](Guest& g) { return lift(g, {i32(1), i32(1)}, {ty::string()}); },
       wc::StringEncoding::Utf16},
      {"string pointer/length out of bounds of memory",
       [&](Guest& g) { return lift(g, {i32(65530), i32(7)}, {ty::string()}); }},
      {"list pointer is not aligned", [&](Guest& g) { return lift(g, {i32(2), i32(1)}, {ty::list(ty::u32())}); }},
      {"list pointer/length out of bounds of memory",
       [&](Guest& g) { return lift(g, {i32(65532), i32(2)}, {ty::list(ty::u32())}); }},
      {"list pointer/length out of bounds of memory",
       [&](Guest& g) { return lift(g, {i32(65535), i32(2)}, {ty::list(ty::u8())}); }},
      {"a host value of kind u8 where s8 was expected",
       [&](Guest& g) { return lower(g, {wc::Val::bytes("ab")}, {ty::list(ty::s8())}, 8); }},
      {"a host value of kind u8 where u32 was expected",
       [&](Guest& g) { return lower(g, {wc::Val::bytes("ab")}, {ty::list(ty::u32())}, 8); }},
      {"a host value of kind u32 where u16 was expected",
       [&](Guest& g) {
         // The first element has the right kind and the second does not, so checking only the
         // first would let the list through.
         return lower(g, {wc::Val::list({wc::Val::integer(wc::TypeKind::U16, 1), wc::Val::u32(2)})},
                      {ty::list(ty::u16())}, 8);
       }},
      {"invalid option discriminant", [&](Guest& g) { return lift(g, {i32(2), i32(0)}, {ty::option(ty::u8())}); }},
      {"invalid expected discriminant",
       [&](Guest& g) { return lift(g, {i32(2), i32(0)}, {ty::result(ty::u8(), nullptr)}); }},
      {"unexpected discriminant: 3", [&](Guest& g) { return lift(g, {i32(3)}, {ty::enum_({"a", "b", "c"})}); }},
      {"unexpected discriminant: 7",
       [&](Guest& g) { return lift(g, {i32(7), i32(0)}, {ty::variant({{"a", ty::u8()}})}); }},
      {"unknown handle index 5", [&](Guest& g) { return lift(g, {i32(5)}, {ty::own(res)}); }},
      {"unknown handle index 0", [&](Guest& g) { return lift(g, {i32(0)}, {ty::borrow(res)}); }},
      {"borrow handles still remain at the end of the call",
       [&](Guest& g) -> std::optional<wasm::Trap> {
         // Lowering a borrow gives the guest a handle that the scope keeps track of. Nothing drops
         // it here, so closing the scope reports it.
         if (auto t = lower(g, {wc::Val::borrow(9)}, {ty::borrow(res)})) return t;
         return g.scope.close();
       }},
      {"string length of 2147483648 too large to copy into wasm",
       [&](Guest&) { return wc::check_string_length(uint64_t{1} << 31); }},
      {"realloc return: beyond end of memory",
       [&](Guest& g) {
         // Three bytes from 65535 would end at 65538, past the page.
         g.answer = [](uint32_t, uint32_t) { return 65535u; };
         return lower(g, {wc::Val::string("abc")}, {ty::string()}, 8);
       }},
      {"realloc return: result not aligned",
       [&](Guest& g) {
         // The list of u32 needs a multiple of 4.
         g.answer = [](uint32_t, uint32_t) { return 6u; };
         return lower(g, {wc::Val::list({wc::Val::u32(1)})}, {ty::list(ty::u32())}, 8);
       }},
      {"cannot leave component instance",
       [&](Guest& g) {
         // Asks from inside realloc whether the instance may be left. The lowering must have
         // forbidden it for the duration of that call, and the trap must come back out through
         // realloc and the lowering.
         g.during_realloc = [&g] { return wc::check_may_leave(g.instance); };
         return lower(g, {wc::Val::string("abc")}, {ty::string()}, 8);
       }},
      {"too much data is being copied between the host and the guest: fuel allocated for hostcalls has been "
       "exhausted",
       [&](Guest& g) {
         uint64_t allowance = 10;
         // Eleven bytes against an allowance of 10. The range itself lies well inside memory, so
         // only the allowance can stop the copy.
         return lift(g, {i32(0), i32(11)}, {ty::string()}, 16, &allowance);
       }},
      {"too much data is being copied between the host and the guest: fuel allocated for hostcalls has been "
       "exhausted",
       [&](Guest& g) {
         uint64_t allowance = 10;
         // The same limit must hold for byte lists, not just for strings.
         return lift(g, {i32(0), i32(11)}, {ty::list(ty::u8())}, 16, &allowance);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh Guest for each case, since some replace the realloc hooks or leave a borrow open in
    // the scope.
    Guest g(c.enc);
    auto trap = c.run(g);
    ASSERT_TRUE(trap.has_value());
    EXPECT_EQ(trap->message, c.text);
  }
}

// The trap texts again, each from a small component that breaks the ABI for
// real: exports whose results lie, guests that hand the host bad arguments
// or bad return pointers, reallocs that answer badly or call out. Each case
// also counts the host bodies that ran: arguments are lifted before the
// body (a bad one stops it), while a sync call's return pointer is tested
// only after it. A string result of 2 GiB is left to the ABI-level table:
// reaching it through a component needs a host string that large.
TEST(ComponentAbi, TrapTextsFromComponents) {
  if (!component_test::assembler_available()) GTEST_SKIP() << component_test::assembler_missing();
  using wc::Val;
  // Every case's component imports the same host interface and gets a
  // memory and a realloc (a bump allocator unless the case replaces it);
  // its core module `M` can call each host function.
  struct Case {
    const char* text;        // the trap text
    int host_bodies;         // host bodies that ran before the trap
    const char* export_name;
    std::vector<Val> args;
    std::string body;        // the functions of `M`
    std::string lifts;       // the component's exports
    std::string realloc = "";
    // Only the case of the oversized log text needs more than one page. Its 134217729 bytes are
    // one more than 2048 pages hold, so with 2049 the range is inside memory and the limit on
    // copying is what stops it.
    int pages = 1;
  };
  // Names the memory and realloc of the $libc instance, which the component text below creates
  // ahead of these lifts.
  const std::string opts = R"((memory (core memory $libc "mem")) (realloc (core func $libc "realloc")))";
  // Builds the export f from the core function f of $m. The signature decides how the core result
  // is read: a string or a list comes back as an address, while an enum comes back directly.
  auto lift = [&](const std::string& sig, const std::string& extra = "") {
    return "(func (export \"f\") " + sig + " (canon lift (core func $m \"f\") " + opts + " " + extra + "))";
  };
  // The data segments at 8 hold a pointer and a length in little-endian order: \fa\ff\00\00
  // \07\00\00\00 is 65530 and 7, which ends one byte past the page. The other segments work alike,
  // with an odd UTF-16 address, a list at 2, and two u32 from 65532. In the case where realloc
  // calls $ping, the one body counted is that of get; a second would mean that ping was let
  // through.
  const Case cases[] = {
      // Results lifted out of an export.
      {"pointer not aligned", 0, "f", {}, R"((func (export "f") (result i32) (i32.const 2)))", lift("(result string)")},
      {"pointer out of bounds", 0, "f", {}, R"((func (export "f") (result i32) (i32.const 65532)))", lift("(result string)")},
      {"string pointer/length out of bounds of memory", 0, "f", {},
       R"((data (i32.const 8) "\fa\ff\00\00\07\00\00\00") (func (export "f") (result i32) (i32.const 8)))",
       lift("(result string)")},
      {"string pointer not aligned to 2", 0, "f", {},
       R"((data (i32.const 8) "\01\00\00\00\01\00\00\00") (func (export "f") (result i32) (i32.const 8)))",
       lift("(result string)", "string-encoding=utf16")},
      {"list pointer is not aligned", 0, "f", {},
       R"((data (i32.const 8) "\02\00\00\00\01\00\00\00") (func (export "f") (result i32) (i32.const 8)))",
       lift("(result (list u32))")},
      {"list pointer/length out of bounds of memory", 0, "f", {},
       R"((data (i32.const 8) "\fc\ff\00\00\02\00\00\00") (func (export "f") (result i32) (i32.const 8)))",
       lift("(result (list u32))")},
      {"invalid option discriminant", 0, "f", {}, R"((data (i32.const 8) "\02") (func (export "f") (result i32) (i32.const 8)))",
       lift("(result (option u32))")},
      {"invalid expected discriminant", 0, "f", {},
       R"((data (i32.const 8) "\02") (func (export "f") (result i32) (i32.const 8)))", lift("(result (result u32))")},
      {"unexpected discriminant: 3", 0, "f", {}, R"((func (export "f") (result i32) (i32.const 3)))",
       R"((type $e' (enum "a" "b" "c")) (export $e "e" (type $e')) )" + lift("(result $e)")},
      // Arguments a guest hands the host, lifted before the body.
      {"unexpected discriminant: 7", 0, "f", {},
       R"((func (export "f") (call $take (i32.const 7) (i32.const 0))))", lift("")},
      {"unknown handle index 5", 0, "f", {}, R"((func (export "f") (call $poke (i32.const 5))))", lift("")},
      {"too much data is being copied between the host and the guest: fuel allocated for hostcalls has been "
       "exhausted",
       0, "f", {}, R"((func (export "f") (call $log (i32.const 0) (i32.const 134217729))))", lift(""), "", 2049},
      // A host result: its return pointer is tested after the body ran.
      {"pointer not aligned", 1, "f", {}, R"((func (export "f") (call $get (i32.const 2))))", lift("")},
      {"pointer out of bounds", 1, "f", {}, R"((func (export "f") (call $get (i32.const 65532))))", lift("")},
      {"realloc return: beyond end of memory", 1, "f", {}, R"((func (export "f") (call $get (i32.const 8))))", lift(""),
       "(i32.const 65535)"},
      {"cannot leave component instance", 1, "f", {}, R"((func (export "f") (call $get (i32.const 8))))", lift(""),
       "(call $ping) (i32.const 1024)"},
      // Arguments the host hands an export.
      {"realloc return: result not aligned", 0, "f", {Val::list({Val::u32(1)})},
       R"((func (export "f") (param i32 i32)))", lift(R"((param "l" (list u32)))"), "(i32.const 6)"},
      {"borrow handles still remain at the end of the call", 0, "f", {Val::borrow(3)},
       R"((func (export "f") (param i32)))", lift(R"((param "t" (borrow $thing)))")},
  };
  auto text_of = [](const Case& c) {
    // The realloc body. Parameter 2 is the alignment and 3 the size; adding align - 1 and masking
    // with -align rounds up, so 4097 with align 4 becomes 4100. The old block is ignored and
    // nothing is copied out of it.
    const std::string bump = R"(
        (local $p i32)
        (local.set $p (i32.and (i32.add (global.get $next) (i32.sub (local.get 2) (i32.const 1)))
                               (i32.sub (i32.const 0) (local.get 2))))
        (global.set $next (i32.add (local.get $p) (local.get 3)))
        (local.get $p))";
    // The order of the parts matters. ping is lowered first, without a memory, because the realloc
    // in $Libc imports it. $Libc is then instantiated, because lowering log and get needs its
    // memory and realloc. $M comes last, since it imports the lowered functions. That is why the
    // memory lives in a module apart from the code under test.
    return std::string(R"((component
      (import "test:trap/host@0.1.0" (instance $h
        (export "thing" (type $thing (sub resource)))
        (type $v (variant (case "a" u8) (case "b")))
        (export "v" (type $v' (eq $v)))
        (export "take" (func (param "v" $v')))
        (export "[method]thing.poke" (func (param "self" (borrow $thing))))
        (export "log" (func (param "s" string)))
        (export "get" (func (result string)))
        (export "ping" (func))))
      (alias export $h "thing" (type $thing))
      (core func $ping (canon lower (func $h "ping")))
      (core module $Libc
        (import "h" "ping" (func $ping))
        (memory (export "mem") )") +
           std::to_string(c.pages) + R"()
        (global $next (mut i32) (i32.const 4096))
        (func (export "realloc") (param i32 i32 i32 i32) (result i32) )" +
           (c.realloc.empty() ? bump : c.realloc) + R"())
      (core instance $libc (instantiate $Libc (with "h" (instance (export "ping" (func $ping))))))
      (core func $take (canon lower (func $h "take")))
      (core func $poke (canon lower (func $h "[method]thing.poke")))
      (core func $log (canon lower (func $h "log") (memory (core memory $libc "mem"))))
      (core func $get (canon lower (func $h "get") (memory (core memory $libc "mem")) (realloc (core func $libc "realloc"))))
      (core module $M
        (import "libc" "mem" (memory 1))
        (import "h" "take" (func $take (param i32 i32)))
        (import "h" "poke" (func $poke (param i32)))
        (import "h" "log" (func $log (param i32 i32)))
        (import "h" "get" (func $get (param i32)))
        )" + c.body + R"()
      (core instance $m (instantiate $M (with "libc" (instance $libc))
        (with "h" (instance (export "take" (func $take)) (export "poke" (func $poke))
                            (export "log" (func $log)) (export "get" (func $get))))))
      )" + c.lifts + ")";
  };
  std::vector<std::string> texts;
  for (const Case& c : cases) texts.push_back(text_of(c));
  // The cases are assembled in one go; result i belongs to case i, and a failure is reported in
  // the loop under that case's name.
  auto binaries = component_test::assemble_all(texts);

  wasm::Engine engine{[] {
    wasm::Config c;
    c.fuel = true;
    return c;
  }()};
  int bodies = 0;
  using Answer = std::expected<std::optional<Val>, wasm::Trap>;
  // Makes a host body that counts itself and gives a fixed answer. It holds a reference to bodies,
  // which is declared before the linker and so outlives the functions defined there.
  auto counted = [&bodies](std::optional<Val> answer) {
    return [&bodies, answer](wasm::Store&, std::span<const Val>) -> Answer {
      ++bodies;
      return answer;
    };
  };
  // The same object serves as the defined resource and as the type that poke borrows, so the two
  // agree on what a thing is.
  auto thing = std::make_shared<wc::ResourceType>();
  thing->name = "thing";
  wc::Linker linker(engine);
  auto h = linker.instance("test:trap/host@0.1.0");
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->define_resource("thing", thing));
  ASSERT_TRUE(h->define_func("take", {{ty::variant({{"a", ty::u8()}, {"b", nullptr}})}, std::nullopt, false},
                             counted(std::nullopt)));
  ASSERT_TRUE(h->define_func("[method]thing.poke", {{ty::borrow(thing)}, std::nullopt, false}, counted(std::nullopt)));
  ASSERT_TRUE(h->define_func("log", {{ty::string()}, std::nullopt, false}, counted(std::nullopt)));
  // Three bytes of text, so the replaced realloc that answers 65535 puts the string past the end
  // of the page.
  ASSERT_TRUE(h->define_func("get", {{}, ty::string(), false}, counted(Val::string("abc"))));
  ASSERT_TRUE(h->define_func("ping", {{}, std::nullopt, false}, counted(std::nullopt)));

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::to_string(i) + ": " + c.text);
    ASSERT_TRUE(binaries[i]) << binaries[i].error();
    auto component = wc::Component::compile(engine, *binaries[i]);
    ASSERT_TRUE(component) << component.error().message;
    // The linker is shared but each case has its own store, so nothing that a trapped instance
    // leaves behind reaches the next case.
    wasm::Store store(engine);
    // The engine meters fuel, so the store gets its budget before the instantiation.
    ASSERT_TRUE(store.set_fuel(1'000'000));
    auto instance = linker.instantiate(store, *component);
    ASSERT_TRUE(instance) << instance.error().message;
    auto f = instance->func(c.export_name);
    ASSERT_TRUE(f) << f.error();
    // Reset after the instantiation, so that only bodies run by the call itself are counted.
    bodies = 0;
    auto r = f->call(store, c.args);
    ASSERT_FALSE(r) << "no trap";
    EXPECT_EQ(r.error().message, c.text);
    EXPECT_EQ(bodies, c.host_bodies);
  }
}

// Lists of bytes and of other fixed-size scalars are copied as blocks:
// the memory holds exactly the elements, realloc is asked once with the
// element alignment, and the list lifts back equal, bytes packed.
TEST(ComponentAbi, ScalarListsMoveAsOneBlock) {
  using wc::TypeKind;
  using wc::Val;
  struct Case {
    const char* name;
    wc::TypeRef elem;
    Val value;
    // The exact bytes expected in memory, in little-endian order: 0x1234 is \x34\x12. Texts with a
    // zero byte are built with an explicit length, since a plain literal would end at the zero.
    std::string memory;
    uint32_t align;
  };
  const Case cases[] = {
      {"packed bytes", ty::u8(), Val::bytes(std::string("\x00\xff\x7f", 3)), std::string("\x00\xff\x7f", 3), 1},
      {"bytes one by one", ty::u8(), Val::list({Val::u8(0), Val::u8(255), Val::u8(127)}),
       std::string("\x00\xff\x7f", 3), 1},
      {"signed bytes", ty::s8(), Val::list({Val::integer(TypeKind::S8, -1), Val::integer(TypeKind::S8, 5)}), "\xff\x05",
       1},
      {"packed signed bytes", ty::s8(), Val::bytes("\xfe", TypeKind::S8), "\xfe", 1},
      {"no bytes", ty::u8(), Val::bytes(""), "", 1},
      {"u16", ty::u16(), Val::list({Val::integer(TypeKind::U16, 0x1234), Val::integer(TypeKind::U16, 0xffff)}),
       "\x34\x12\xff\xff", 2},
      {"s32", ty::s32(), Val::list({Val::s32(-2)}), "\xfe\xff\xff\xff", 4},
      {"u64", ty::u64(), Val::list({Val::u64(0x0102030405060708)}), "\x08\x07\x06\x05\x04\x03\x02\x01", 8},
      {"bool", ty::bool_(), Val::list({Val::boolean(true), Val::boolean(false)}), std::string("\x01\x00", 2), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Guest g;
    std::vector<std::pair<uint32_t, uint32_t>> asked;
    // Answers with a fixed address, a multiple of each alignment used here, so the test knows
    // where to look for the bytes. It also notes what was asked.
    g.answer = [&](uint32_t align, uint32_t size) -> std::optional<uint32_t> {
      asked.emplace_back(align, size);
      return 2048u;
    };
    auto cx = g.cx();
    std::vector<wc::TypeRef> types{ty::list(c.elem)};
    std::vector<Val> values{c.value};
    auto flat = wc::abi::lower_values(cx, 16, values, types);
    ASSERT_TRUE(flat) << flat.error().message;
    ASSERT_EQ(flat->size(), 2u);
    // Compares the whole history, so a second realloc call fails too. Three bytes ask for (1, 3),
    // two u16 for (2, 4), and the empty list still asks once, for (1, 0).
    EXPECT_EQ(asked, (std::vector<std::pair<uint32_t, uint32_t>>{{c.align, c.memory.size()}}));
    EXPECT_EQ((*flat)[0].i32, 2048);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(g.memory.data()) + 2048, c.memory.size()), c.memory);
    auto back = wc::abi::lift_values(cx, 16, *flat, types);
    ASSERT_TRUE(back) << back.error().message;
    // In the case of bytes given one by one, the value that comes back is packed. Equality must
    // therefore compare the elements and not the form they are held in.
    EXPECT_EQ(*back, values);
    if (c.elem->kind == TypeKind::U8 || c.elem->kind == TypeKind::S8) {
      // Holds for both input forms: what the lift returns depends on the element type, not on how
      // the host built the list.
      EXPECT_TRUE((*back)[0].packed());
      EXPECT_EQ((*back)[0].packed_kind(), c.elem->kind);
    }
  }
  // The last byte of memory may be listed; one past it may not.
  Guest g;
  auto cx = g.cx();
  g.poke(65535, "z");
  // The range 65535 + 1 ends exactly at 65536, the size of the page.
  Value last[] = {i32(65535), i32(1)};
  auto v = wc::abi::lift_values(cx, 16, last, std::vector<wc::TypeRef>{ty::list(ty::u8())});
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ((*v)[0], Val::list({Val::u8('z')}));
  // Packed and one-by-one forms differ when their elements do.
  EXPECT_NE(Val::bytes("a"), Val::list({Val::u8('b')}));
  // The same byte under u8 and s8 makes different values: the kind is part of the comparison.
  EXPECT_NE(Val::bytes("a"), Val::bytes("a", TypeKind::S8));
  EXPECT_NE(Val::bytes("ab"), Val::list({Val::u8('a')}));
}

// Lists of records go row by row: realloc is asked for the list, then for
// each row's strings in order, and a memory that grows under realloc (its
// base may move) still gets every field where it belongs.
TEST(ComponentAbi, ListsOfRecordsAreStoredRowByRow) {
  using wc::TypeKind;
  using wc::Val;
  struct Case {
    const char* name;
    wc::TypeRef row;
    std::vector<Val> rows;
    std::vector<std::pair<uint32_t, uint32_t>> asked;  // (align, size) of each realloc call
  };
  // A row takes 12 bytes: the id at 0, the name's pointer at 4 and its length at 8. Three rows are
  // the 36 bytes asked for below.
  auto row_type = ty::record({{"id", ty::u32()}, {"name", ty::string()}});
  // The fields start at 0, 8, 12, 24 and 32. The option takes 12 bytes with its discriminant, and
  // the row ends at 40 with an alignment of 8, so two rows ask for 80.
  auto mixed = ty::tuple({ty::string(), ty::u8(), ty::option(ty::string()), ty::s64(), ty::string()});
  std::vector<wc::TypeRef> wide_fields(17, ty::string());
  std::vector<Val> wide_row;
  for (int i = 0; i < 17; ++i) wide_row.push_back(Val::string(std::string(1, static_cast<char>('a' + i))));
  // Seventeen strings of 8 bytes each make 136 a row, 272 for the two. Then each of the 34
  // one-letter texts asks for a single byte.
  std::vector<std::pair<uint32_t, uint32_t>> wide_asked{{4, 2 * 17 * 8}};
  for (int i = 0; i < 34; ++i) wide_asked.emplace_back(1, 1);
  // The string requests count UTF-8 bytes, so "café" asks for 5. An empty string still asks, with
  // size 0, while an absent option asks for nothing: the second tuple has two string requests
  // where the first has three.
  const Case cases[] = {
      {"records of a number and a name", row_type,
       {Val::record({Val::u32(7), Val::string("seven")}), Val::record({Val::u32(0), Val::string("")}),
        Val::record({Val::u32(4000000000u), Val::string("café")})},
       {{4, 36}, {1, 5}, {1, 0}, {1, 5}}},
      {"tuples with a nested option", mixed,
       {Val::tuple({Val::string("ab"), Val::u8(9), Val::some(Val::string("xyz")), Val::integer(TypeKind::S64, -3),
                    Val::string("c")}),
        Val::tuple({Val::string(""), Val::u8(0), Val::none(), Val::integer(TypeKind::S64, 1), Val::string("d")})},
       {{8, 2 * wc::abi::elem_size(*mixed)}, {1, 2}, {1, 3}, {1, 1}, {1, 0}, {1, 1}}},
      {"records wider than a row is kept", ty::tuple(wide_fields),
       {Val::tuple(wide_row), Val::tuple(wide_row)}, wide_asked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Guest g;
    // Replaces the Guest's memory, which cannot grow, with one that may reach 1000 pages. The
    // options hold their own handle and must be changed along with it, or the lowering would write
    // to one memory and realloc manage another.
    g.memory = *wasm::Memory::create(g.store, wasm::MemoryType{{1, 1000}, false});
    g.opts.memory = g.memory;
    std::vector<std::pair<uint32_t, uint32_t>> asked;
    g.during_realloc = [&]() -> std::optional<wasm::Trap> {
      (void)g.memory.grow(g.store, 1);
      return std::nullopt;
    };
    g.answer = [&](uint32_t align, uint32_t size) -> std::optional<uint32_t> {
      asked.emplace_back(align, size);
      return std::nullopt;  // the bump allocator answers
    };
    auto cx = g.cx();
    std::vector<wc::TypeRef> types{ty::list(c.row)};
    std::vector<Val> values{Val::list(c.rows)};
    auto flat = wc::abi::lower_values(cx, 16, values, types);
    ASSERT_TRUE(flat) << flat.error().message;
    // The order counts as well as the sizes: the list first, then the strings of row 0 from left
    // to right, then those of row 1.
    EXPECT_EQ(asked, c.asked);
    EXPECT_GT(g.memory.pages(), 1u);
    auto back = wc::abi::lift_values(cx, 16, *flat, types);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, values);
  }
  // A row of the wrong shape, or a field of the wrong kind, stops the
  // lowering there: the rows before it had their strings allocated, the
  // ones after it none.
  const std::pair<Val, const char*> bad[] = {
      {Val::record({Val::u32(1)}), "a host value of kind record where record was expected"},
      {Val::record({Val::string("x"), Val::string("y")}), "a host value of kind string where u32 was expected"},
      {Val::record({Val::u32(1), Val::u32(2)}), "a host value of kind u32 where string was expected"},
      {Val::tuple({Val::u32(1), Val::string("y")}), "a host value of kind tuple where record was expected"},
  };
  for (const auto& [row, text] : bad) {
    SCOPED_TRACE(text);
    Guest g;
    auto cx = g.cx();
    std::vector<wc::TypeRef> types{ty::list(row_type)};
    // The bad row stands between two good ones, so the count of realloc calls shows both that the
    // work before it was done and that the work after it was not.
    std::vector<Val> values{Val::list({Val::record({Val::u32(1), Val::string("ok")}), row,
                                       Val::record({Val::u32(3), Val::string("never")})})};
    auto flat = wc::abi::lower_values(cx, 16, values, types);
    ASSERT_FALSE(flat);
    EXPECT_EQ(flat.error().message, text);
    EXPECT_EQ(g.calls, 2);  // the list, then the first row's name
  }
}

TEST(ComponentAbi, ResultPointerAndRangesAtTheEdgeOfMemoryAreAccepted) {
  Guest g;
  // Puts the text directly below the 8-byte return area: for the 4 bytes of "edge" that is 65524,
  // which ends at 65528 where the area begins.
  g.answer = [](uint32_t, uint32_t size) { return 65536u - 8 - size; };
  auto cx = g.cx();
  std::vector<wc::Val> vs{wc::Val::string("edge")};
  std::vector<wc::TypeRef> ts{ty::string()};
  // The pointer and length fill the last 8 bytes of the page, from 65528 to 65536. A bounds check
  // that wrongly refused a range ending exactly at the size would fail here.
  auto r = wc::abi::lower_values(cx, 1, vs, ts, 65536 - 8);
  ASSERT_TRUE(r) << r.error().message;
  Value flat[] = {i32(65536 - 8)};
  auto back = wc::abi::lift_values(cx, 1, flat, ts);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ((*back)[0].text, "edge");
  // An empty string may sit at the very end; one byte past it may not.
  Value at_end[] = {i32(65536), i32(0)};
  EXPECT_TRUE(wc::abi::lift_values(cx, 16, at_end, ts));
  Value past[] = {i32(65537), i32(0)};
  EXPECT_FALSE(wc::abi::lift_values(cx, 16, past, ts));
}

TEST(ComponentAbi, InvalidGuestTextTraps) {
  struct Case {
    wc::StringEncoding enc;
    std::string bytes;
    uint32_t units;
  };
  // The truncated case holds the first two of the snowman's three bytes and gives its length as 2,
  // so the decoder has to stop at the stated length and not read on. The UTF-16 bytes are the
  // units 0xD800 and 0xDC00 in little-endian order, with an explicit length because they begin
  // with a zero byte.
  const Case cases[] = {
      {wc::StringEncoding::Utf8, "\xc0\x80", 2},          // overlong
      {wc::StringEncoding::Utf8, "\xed\xa0\x80", 3},      // surrogate
      {wc::StringEncoding::Utf8, "\xe2\x98", 2},          // truncated
      {wc::StringEncoding::Utf16, std::string("\x00\xd8", 2), 1},  // lone high surrogate
      {wc::StringEncoding::Utf16, std::string("\x00\xdc", 2), 1},  // lone low surrogate
  };
  for (const Case& c : cases) {
    Guest g(c.enc);
    g.poke(64, c.bytes);
    auto cx = g.cx();
    Value flat[] = {i32(64), i32(c.units)};
    EXPECT_FALSE(wc::abi::lift_values(cx, 16, flat, std::vector<wc::TypeRef>{ty::string()}));
  }
  Guest g;
  auto cx = g.cx();
  // A char crosses as a plain number, and a surrogate is not a valid one even though it lies below
  // the highest code point.
  Value bad_char[] = {i32(0xD800)};
  EXPECT_FALSE(wc::abi::lift_values(cx, 16, bad_char, std::vector<wc::TypeRef>{ty::char_()}));
}

TEST(ComponentResources, DestructorRunsOncePerDroppedOwnedHandleAndNeverForBorrows) {
  std::vector<uint32_t> destroyed;
  auto res = std::make_shared<wc::ResourceType>();
  res->name = "session";
  // Records the representation and not the handle index, so the check at the end can tell which
  // resources were destroyed and in what order.
  res->host_destructor = [&](uint32_t rep) { destroyed.push_back(rep); };
  auto other = std::make_shared<wc::ResourceType>();
  wc::InstanceState inst;
  // The indexes are handed out from 1, so a is 1 and b is 2; the messages below rely on that.
  auto a = wc::resource_new(inst, res, 40);
  auto b = wc::resource_new(inst, res, 41);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*wc::resource_rep(inst, res, *b), 41u);
  // The index is live, but the type asked for is another ResourceType object, and that alone
  // refuses it.
  EXPECT_EQ(wc::resource_rep(inst, other, *b).error().message, "handle index 2 is of another resource type");

  // A borrow lent for a call keeps the owned handle from being dropped
  // until the call's scope closes; dropping the borrow runs no destructor.
  wasm::Engine engine;
  wasm::Store store(engine);
  wc::CanonOptions opts;
  wc::CallScope scope;
  wc::AbiContext cx{store, opts, &inst, &scope, nullptr};
  Value flat[] = {i32(*a)};
  // Lifting a borrow from an owned handle gives the host the representation, 40, leaves the handle
  // in the table, and notes the loan in the scope.
  auto lent = wc::abi::lift_values(cx, 16, flat, std::vector<wc::TypeRef>{ty::borrow(res)});
  ASSERT_TRUE(lent);
  EXPECT_EQ((*lent)[0].bits, 40u);
  EXPECT_EQ(wc::resource_drop(inst, res, *a)->message, "handle index 1 is lent out");
  // A false result means no trap. Closing also ends the loan, without which the drop of a further
  // down would be refused.
  EXPECT_FALSE(scope.close());

  // The opposite direction, with a scope of its own: the host lends 77 to the guest, which gets a
  // new handle for it. The guest must drop that handle before the scope closes, or the close would
  // trap.
  wc::CallScope call;
  wc::AbiContext cx2{store, opts, &inst, &call, nullptr};
  std::vector<wc::Val> vs{wc::Val::borrow(77)};
  auto borrowed = wc::abi::lower_values(cx2, 16, vs, std::vector<wc::TypeRef>{ty::borrow(res)});
  ASSERT_TRUE(borrowed);
  EXPECT_FALSE(wc::resource_drop(inst, res, static_cast<uint32_t>((*borrowed)[0].i32)));
  EXPECT_FALSE(call.close());

  EXPECT_FALSE(wc::resource_drop(inst, res, *a));
  // The second drop finds an empty slot, so the destructor cannot run twice for one handle.
  EXPECT_EQ(wc::resource_drop(inst, res, *a)->message, "unknown handle index 1");
  EXPECT_FALSE(wc::resource_drop(inst, res, *b));
  // Exactly the two owned resources, in the order they were dropped. The borrowed 77 is absent
  // although its handle was dropped too.
  EXPECT_EQ(destroyed, (std::vector<uint32_t>{40, 41}));
  // Freed slots are handed out again.
  EXPECT_EQ(*wc::resource_new(inst, res, 50), 2u);
}

TEST(ComponentResources, OwnedHandleMovesOutOfTheTableWhenLifted) {
  auto res = std::make_shared<wc::ResourceType>();
  wc::InstanceState inst;
  auto h = wc::resource_new(inst, res, 7);
  wasm::Engine engine;
  wasm::Store store(engine);
  wc::CanonOptions opts;
  // The scope is null here: an owned handle is moved to the host and not lent, so there is no loan
  // to keep track of.
  wc::AbiContext cx{store, opts, &inst, nullptr, nullptr};
  Value flat[] = {i32(*h)};
  auto v = wc::abi::lift_values(cx, 16, flat, std::vector<wc::TypeRef>{ty::own(res)});
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0], wc::Val::own(7));
  // The lift took the entry out of the guest's table, so lifting the same index again must fail.
  // Otherwise two owners could hold the same resource.
  EXPECT_EQ(inst.handles.live(), 0u);
  EXPECT_EQ(wc::abi::lift_values(cx, 16, flat, std::vector<wc::TypeRef>{ty::own(res)}).error().message,
            "unknown handle index 1");
}

TEST(ComponentResourceTable, ParentsChildrenTypesAndCapacity) {
  struct Socket { int fd; };
  struct Stream { int n; };
  // Room for three entries, which the socket and its two streams fill. The fourth push fails for
  // want of room, before any type or parent comes into question.
  wc::ResourceTable table(3);
  auto sock = table.push(Socket{5});
  ASSERT_TRUE(sock);
  auto in = table.push(Stream{1}, *sock);
  auto out = table.push(Stream{2}, *sock);
  ASSERT_TRUE(in && out);
  EXPECT_EQ(table.push(Stream{3}).error(), wc::ResourceTableError::Full);
  EXPECT_EQ((*table.get<Socket>(*sock))->fd, 5);
  // An entry remembers the type it was pushed with. The wrong type at a live index and an index
  // with no entry are told apart by their errors.
  EXPECT_EQ(table.get<Stream>(*sock).error(), wc::ResourceTableError::WrongType);
  EXPECT_EQ(table.get<Stream>(99).error(), wc::ResourceTableError::NotPresent);
  // Children are listed in the order they were pushed.
  EXPECT_EQ(table.children(*sock), (std::vector<uint32_t>{*in, *out}));
  // A parent cannot go while it has children, so the streams are removed first and the socket
  // last.
  EXPECT_EQ(table.remove<Socket>(*sock).error(), wc::ResourceTableError::HasChildren);
  EXPECT_EQ((*table.remove<Stream>(*in))->n, 1);
  EXPECT_EQ(table.get<Stream>(*in).error(), wc::ResourceTableError::NotPresent);
  EXPECT_TRUE(table.remove<Stream>(*out));
  EXPECT_TRUE(table.remove<Socket>(*sock));
  EXPECT_EQ(table.size(), 0u);
  // The table is empty by now, so the push fails for the missing parent and not for lack of room.
  EXPECT_EQ(table.push(Socket{6}, 42).error(), wc::ResourceTableError::NotPresent);
}

}  // namespace
