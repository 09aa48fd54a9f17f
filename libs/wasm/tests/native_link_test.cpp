// The engine links machine code itself, from an object made in the helper
// process or saved with a module: an object it cannot use is refused with
// its reason and leaves nothing linked, and reading one never strays past
// its end (the sanitizer build holds it to that).
#include <gtest/gtest.h>

#include <algorithm>

#include <elf.h>

#include <cstring>

#include "native.hpp"
#include "native_abi.hpp"
#include "native_link.hpp"
#include "runtime.hpp"
#include "wasm/wasm.hpp"
#include "wat.hpp"

namespace {

using namespace wasm::detail;

TEST(NativeLink, ObjectsItCannotUseAreRefused) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  wasm::Config config;
  config.fuel = config.epoch = config.canonicalize_nans = true;
  config.tiering = wasm::Tiering::compile_all;
  wasm::Engine engine(config);
  auto module = wasm::Module::compile(engine, wasm_test::wat(R"((module
    (memory 1)
    (func (export "f") (param i32) (result i32)
      (i32.store (local.get 0) (i32.mul (local.get 0) (i32.const 3)))
      (i32.load (local.get 0)))))"));
  ASSERT_TRUE(module) << module.error().message;
  ASSERT_NE(module->data().native, nullptr);
  const std::vector<uint8_t> object = module->data().native->images.at(0).object;
  ASSERT_GT(object.size(), sizeof(Elf64_Ehdr));
  const std::vector<uint8_t> compiled{1};

  auto link = [&](const std::vector<uint8_t>& bytes, NativeModule& out) {
    out.entries.assign(1, 0);
    out.stubs.resize(1);
    return link_native(bytes, compiled, native_helpers(), native_simd_rows(true), handler_table(), out);
  };
  NativeModule whole;
  ASSERT_EQ(link(object, whole), std::nullopt);
  EXPECT_EQ(whole.compiled, 1u);
  EXPECT_NE(whole.entries[0], 0u);

  auto with = [&](size_t at, const void* value, size_t size) {
    std::vector<uint8_t> b = object;
    std::memcpy(b.data() + at, value, size);
    return b;
  };
  const uint16_t arm = EM_AARCH64;
  const uint64_t far = uint64_t{1} << 40;
  Elf64_Ehdr eh;
  std::memcpy(&eh, object.data(), sizeof eh);
  // The code's section claiming more bytes than the object has.
  size_t code_size_field = 0;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr& sh = sections[i];
    std::memcpy(&sh, object.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    if (sh.sh_flags & SHF_EXECINSTR) code_size_field = eh.e_shoff + i * sizeof sh + offsetof(Elf64_Shdr, sh_size);
  }
  ASSERT_NE(code_size_field, 0u);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* refusal;
  };
  const Case cases[] = {
      {"nothing", {}, "not a relocatable object"},
      {"the header cut short", std::vector<uint8_t>(object.begin(), object.begin() + 20), "not a relocatable object"},
      {"another processor", with(offsetof(Elf64_Ehdr, e_machine), &arm, 2), "another kind of processor"},
      {"the section table past the end", with(offsetof(Elf64_Ehdr, e_shoff), &far, 8), "damaged section table"},
      {"the section table cut off", std::vector<uint8_t>(object.begin(), object.begin() + eh.e_shoff + 8),
       "damaged section table"},
      {"code longer than the object", with(code_size_field, &far, 8), "damaged section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NativeModule out;
    auto why = link(c.bytes, out);
    ASSERT_NE(why, std::nullopt);
    EXPECT_NE(why->find(c.refusal), std::string::npos) << *why;
    EXPECT_EQ(out.compiled, 0u);
    EXPECT_EQ(out.entries[0], 0u);
    EXPECT_EQ(out.owner, nullptr);
  }

  // Code naming one of the engine's helpers past the last (a throw's,
  // damaged) is refused too, not bound to whatever lies past the table.
  auto thrower = wasm::Module::compile(engine, wasm_test::wat(R"((module
    (tag $e (param i32))
    (func (export "f") (param i32) (result i32) (throw $e (local.get 0)))))",
                                                             {"--enable-exceptions"}));
  ASSERT_TRUE(thrower) << thrower.error().message;
  ASSERT_NE(thrower->data().native, nullptr);
  std::vector<uint8_t> damaged = thrower->data().native->images.at(0).object;
  const std::string name = std::string(native_helper_prefix) + std::to_string(offsetof(Helpers, throw_new) / 8);
  auto at = std::search(damaged.begin(), damaged.end(), name.begin(), name.end());
  ASSERT_NE(at, damaged.end()) << "the throw's code names " << name;
  ASSERT_EQ(name.size(), native_helper_prefix.size() + 2);
  at[static_cast<std::ptrdiff_t>(name.size()) - 2] = '9';
  at[static_cast<std::ptrdiff_t>(name.size()) - 1] = '9';
  NativeModule out;
  auto why = link(damaged, out);
  ASSERT_NE(why, std::nullopt);
  EXPECT_NE(why->find(std::string(native_helper_prefix) + "99"), std::string::npos) << *why;
  EXPECT_EQ(out.compiled, 0u);
}

}  // namespace
