// The structural check of a guest's types against the host's descriptions:
// one row per rule, with the text that names the first difference.
#include <gtest/gtest.h>

#include "wasm/component_types.hpp"

namespace wc = wasm::component;
namespace ty = wasm::component::types;

namespace {

// Runs the type and signature checks over tables of host and guest types and compares each
// reported message with the exact text expected. The host's type is passed first, so "expected" in
// a message speaks of the host and "found" of the guest. Rows that differ in more than one way fix
// which difference is reported first. The last test pins how kinds and a nested type are spelled,
// since the messages are built from such names.
TEST(ComponentTypes, CheckTexts) {
  // Both resource types are built alike, with no name or other content given, so the row that
  // expects a resource mismatch needs the check to tell the two objects apart.
  auto session = std::make_shared<wc::ResourceType>();
  auto chat = std::make_shared<wc::ResourceType>();
  struct Case {
    const char* name;
    // Neither may be null at the top level, because the loop dereferences both; nullptr appears
    // only inside a type, where it stands for an absent payload.
    wc::TypeRef host, guest;
    const char* text;  // empty: the check passes
  };
  // Record fields are compared by position, type before name. With host {a: u8, b: string} and
  // guest {b: string, a: u8}, the first position already differs in type, so the message names the
  // host's field a; if both fields are u8, the types agree and the name is reported instead. Two
  // rows pass although the types are not identical: a borrow where the host declares own, and an
  // empty tuple where the host has no ok type.
  const Case cases[] = {
      {"same primitive", ty::u8(), ty::u8(), ""},
      {"wider integer", ty::u8(), ty::u16(), "expected `u8` found `u16`"},
      {"bool", ty::bool_(), ty::s32(), "expected `bool` found `s32`"},
      {"string vs char", ty::string(), ty::char_(), "expected `string` found `char`"},
      {"list vs fixed list", ty::list(ty::u8()), ty::fixed_list(ty::u8(), 4), "expected `list` found `list<_, N>`"},
      {"option vs stream", ty::option(ty::u8()), ty::stream(ty::u8()), "expected `option` found `stream`"},
      {"result vs future", ty::result(nullptr, ty::string()), ty::future(nullptr), "expected `result` found `future`"},
      {"tuple vs map", ty::tuple({}), ty::map(ty::string(), ty::u8()), "expected `tuple` found `map`"},
      {"record vs error-context", ty::record({{"a", ty::u8()}}), ty::error_context(),
       "expected `record` found `error-context`"},
      {"variant vs enum", ty::variant({{"a", nullptr}}), ty::enum_({"a"}), "expected `variant` found `enum`"},
      {"enum vs flags", ty::enum_({"a"}), ty::flags({"a"}), "expected `enum` found `flags`"},
      {"flags vs variant", ty::flags({"a"}), ty::variant({{"a", nullptr}}), "expected `flags` found `variant`"},
      {"handle vs u32", ty::own(session), ty::u32(), "expected `own` or `borrow`, found `u32`"},
      {"handle vs handle of another resource", ty::own(session), ty::own(chat), "resource type mismatch"},
      {"borrow where own is declared", ty::own(session), ty::borrow(session), ""},
      {"own as borrow kind", ty::u8(), ty::own(session), "expected `u8` found `owned resource`"},
      {"borrow kind name", ty::u8(), ty::borrow(session), "expected `u8` found `borrowed resource`"},
      {"tuple arity", ty::tuple({ty::u8(), ty::u8()}), ty::tuple({ty::u8()}), "expected 2-tuple, found 1-tuple"},
      {"tuple element", ty::tuple({ty::u8()}), ty::tuple({ty::s8()}), "expected `u8` found `s8`"},
      {"record field count", ty::record({{"a", ty::u8()}}), ty::record({{"a", ty::u8()}, {"b", ty::u8()}}),
       "expected record of 1 fields, found 2 fields"},
      {"record field type", ty::record({{"a", ty::u8()}}), ty::record({{"a", ty::string()}}),
       "type mismatch for field a\nexpected `u8` found `string`"},
      {"record field name", ty::record({{"a", ty::u8()}}), ty::record({{"b", ty::u8()}}),
       "expected record field named a, found b"},
      {"swapped fields of one type fail on the name", ty::record({{"a", ty::u8()}, {"b", ty::u8()}}),
       ty::record({{"b", ty::u8()}, {"a", ty::u8()}}), "expected record field named a, found b"},
      {"swapped fields of two types fail on the type", ty::record({{"a", ty::u8()}, {"b", ty::string()}}),
       ty::record({{"b", ty::string()}, {"a", ty::u8()}}), "type mismatch for field a\nexpected `u8` found `string`"},
      {"variant case count", ty::variant({{"a", nullptr}}), ty::variant({{"a", nullptr}, {"b", nullptr}}),
       "expected variant of 1 cases, found 2 cases"},
      {"variant case name", ty::variant({{"a", nullptr}}), ty::variant({{"b", nullptr}}),
       "expected variant case named a, found b"},
      {"variant payload missing", ty::variant({{"a", ty::u8()}}), ty::variant({{"a", nullptr}}),
       "case `a` has no type but one was expected"},
      {"variant payload extra", ty::variant({{"a", nullptr}}), ty::variant({{"a", ty::u8()}}),
       "case `a` has a type but none was expected"},
      {"variant payload type", ty::variant({{"a", ty::u8()}}), ty::variant({{"a", ty::u32()}}),
       "type mismatch for case a\nexpected `u8` found `u32`"},
      {"enum count", ty::enum_({"a", "b"}), ty::enum_({"a"}), "expected enum of 2 names, found 1 names"},
      {"enum name", ty::enum_({"a", "b"}), ty::enum_({"a", "c"}), "expected enum case named b, found c"},
      {"flags count", ty::flags({"a"}), ty::flags({"a", "b"}), "expected flags type with 1 names, found 2 names"},
      {"flag name", ty::flags({"a"}), ty::flags({"z"}), "expected flag named a, found z"},
      {"option payload", ty::option(ty::u8()), ty::option(ty::s8()), "expected `u8` found `s8`"},
      {"result ok absent on guest", ty::result(ty::u8(), ty::string()), ty::result(nullptr, ty::string()),
       "expected no `ok` type"},
      {"result err absent on guest", ty::result(ty::u8(), ty::string()), ty::result(ty::u8(), nullptr),
       "expected no `err` type"},
      {"empty tuple ok equals no ok", ty::result(nullptr, ty::string()), ty::result(ty::tuple({}), ty::string()), ""},
      {"result ok type", ty::result(ty::u8(), nullptr), ty::result(ty::u16(), nullptr), "expected `u8` found `u16`"},
      {"nested list of records",
       ty::list(ty::record({{"name", ty::string()}, {"size", ty::u64()}})),
       ty::list(ty::record({{"name", ty::string()}, {"size", ty::u32()}})),
       "type mismatch for field size\nexpected `u64` found `u32`"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure below, which would otherwise point at the same line for
    // every row.
    SCOPED_TRACE(c.name);
    auto m = wc::check_type(*c.host, *c.guest);
    if (std::string(c.text).empty()) {
      // The streamed text is evaluated only when the expectation fails, which is when a mismatch
      // exists to read from.
      EXPECT_FALSE(m) << m->text();
    } else {
      // Has to be an ASSERT, as the next line dereferences the result; a missing mismatch ends the
      // whole test, leaving later rows unchecked.
      ASSERT_TRUE(m);
      EXPECT_EQ(m->text(), c.text);
    }
  }
}

TEST(ComponentTypes, FunctionChecksParametersThenResults) {
  // The guest rows reuse parts of this signature, so each failing row differs from it in one place
  // only.
  wc::FuncSignature host{{ty::string(), ty::list(ty::u8())}, ty::result(ty::list(ty::u8()), ty::string()), false};
  struct Case {
    wc::FuncSignature guest;
    std::string text;
  };
  // Parameters and results are each reported as a tuple: dropping one of two parameters gives
  // "expected 2-tuple, found 1-tuple", and a guest without a result gives a 0-tuple against the
  // host's 1-tuple. The prefix line tells which side failed.
  const Case cases[] = {
      {host, ""},
      {{{ty::string()}, host.result, false}, "type mismatch with parameters\nexpected 2-tuple, found 1-tuple"},
      {{{ty::string(), ty::list(ty::u16())}, host.result, false},
       "type mismatch with parameters\nexpected `u8` found `u16`"},
      {{host.params, std::nullopt, false}, "type mismatch with results\nexpected 1-tuple, found 0-tuple"},
      {{host.params, ty::result(ty::list(ty::u8()), nullptr), false},
       "type mismatch with results\nexpected no `err` type"},
  };
  for (const Case& c : cases) {
    auto m = wc::check_func(host, c.guest);
    if (c.text.empty()) {
      EXPECT_FALSE(m) << m->text();
    } else {
      ASSERT_TRUE(m);
      EXPECT_EQ(m->text(), c.text);
    }
  }
  // Copies the host's signature and changes only the async flag, so no parameter or result
  // difference can account for the mismatch.
  wc::FuncSignature async_guest = host;
  async_guest.async = true;
  auto m = wc::check_func(host, async_guest);
  ASSERT_TRUE(m);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message free.
  EXPECT_EQ(m->text().rfind("type mismatch with async", 0), 0u) << m->text();
}

TEST(ComponentTypes, KindNamesIncludeTheOnesNoHostUses) {
  EXPECT_STREQ(wc::kind_name(wc::TypeKind::Map), "map");
  EXPECT_STREQ(wc::kind_name(wc::TypeKind::ErrorContext), "error-context");
  // A kind alone carries no element type or length, so the underscore and N are literal characters
  // of the name, as in the fixed list row of the first table.
  EXPECT_STREQ(wc::kind_name(wc::TypeKind::FixedList), "list<_, N>");
  // An absent ok type is printed as an underscore, which keeps the err type in second place.
  EXPECT_EQ(wc::to_string(*ty::result(nullptr, ty::list(ty::tuple({ty::string(), ty::u8()})))),
            "result<_, list<tuple<string, u8>>>");
}

}  // namespace
