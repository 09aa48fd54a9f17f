// The engine links machine code itself, from an object made in the helper
// process or saved with a module: an object it cannot use is refused with
// its reason and leaves nothing linked, and reading one never strays past
// its end (the sanitizer build holds it to that).
#include <gtest/gtest.h>

#include <algorithm>

#include <elf.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epoch_alarm.hpp"
#include "native.hpp"
#include "native_abi.hpp"
#include "native_link.hpp"
#include "runtime.hpp"
#include "wasm/wasm.hpp"
#include "wat.hpp"

namespace {

using namespace wasm::detail;

// The object compiled code of `text`'s one function is made into, with
// the settings plug-ins run with; empty when the module does not compile.
std::vector<uint8_t> object_of(const char* text, const std::vector<std::string>& flags = {}) {
  wasm::Config config;
  config.fuel = config.epoch = config.canonicalize_nans = true;
  config.tiering = wasm::Tiering::compile_all;
  wasm::Engine engine(config);
  auto module = wasm::Module::compile(engine, wasm_test::wat(text, flags));
  if (!module || !module->data().native) return {};
  return module->data().native->images.at(0).object;
}

// `bytes` linked as the code of a module of one compiled function.
std::optional<std::string> link_one(const std::vector<uint8_t>& bytes, NativeModule& out) {
  const std::vector<uint8_t> compiled{1};
  out.entries.assign(1, 0);
  out.stubs.resize(1);
  return link_native(bytes, compiled, native_helpers(), native_simd_rows(true), handler_table(), out);
}

TEST(NativeLink, ObjectsItCannotUseAreRefused) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const std::vector<uint8_t> object = object_of(R"((module
    (memory 1)
    (func (export "f") (param i32) (result i32)
      (i32.store (local.get 0) (i32.mul (local.get 0) (i32.const 3)))
      (i32.load (local.get 0)))))");
  ASSERT_GT(object.size(), sizeof(Elf64_Ehdr));
  NativeModule whole;
  ASSERT_EQ(link_one(object, whole), std::nullopt);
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
    auto why = link_one(c.bytes, out);
    ASSERT_NE(why, std::nullopt);
    EXPECT_NE(why->find(c.refusal), std::string::npos) << *why;
    EXPECT_EQ(out.compiled, 0u);
    EXPECT_EQ(out.entries[0], 0u);
    EXPECT_EQ(out.owner, nullptr);
  }

  // Code naming one of the engine's helpers past the last (a throw's,
  // damaged) is refused too, not bound to whatever lies past the table.
  std::vector<uint8_t> damaged = object_of(R"((module
    (tag $e (param i32))
    (func (export "f") (param i32) (result i32) (throw $e (local.get 0)))))",
                                           {"--enable-exceptions"});
  ASSERT_FALSE(damaged.empty());
  const std::string name = std::string(native_helper_prefix) + std::to_string(offsetof(Helpers, throw_new) / 8);
  auto at = std::search(damaged.begin(), damaged.end(), name.begin(), name.end());
  ASSERT_NE(at, damaged.end()) << "the throw's code names " << name;
  ASSERT_EQ(name.size(), native_helper_prefix.size() + 2);
  at[static_cast<std::ptrdiff_t>(name.size()) - 2] = '9';
  at[static_cast<std::ptrdiff_t>(name.size()) - 1] = '9';
  NativeModule out;
  auto why = link_one(damaged, out);
  ASSERT_NE(why, std::nullopt);
  EXPECT_NE(why->find(std::string(native_helper_prefix) + "99"), std::string::npos) << *why;
  EXPECT_EQ(out.compiled, 0u);
}

// Compiled code reads its thread's epoch alarm at an offset from the
// thread pointer that differs between programs: the object names it, and
// the linker puts in this program's, so code saved by one program and
// loaded by another reads the loader's word. Any other use of the name
// is refused rather than bound to a number that is no address.
TEST(NativeLink, TheAlarmsOffsetIsTheLoadingProgramsOwn) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const std::vector<uint8_t> object = object_of(R"((module
    (func (export "f") (param i32) (result i32)
      (loop (br_if 0 (local.tee 0 (i32.sub (local.get 0) (i32.const 1)))))
      (local.get 0))))");
  Elf64_Ehdr eh;
  ASSERT_GT(object.size(), sizeof eh);
  std::memcpy(&eh, object.data(), sizeof eh);
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, object.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    return sh;
  };
  // Every relocation naming the alarm, and the symbol f0 to find the code.
  struct Use {
    size_t rela_at;  // the relocation's offset in the object
    Elf64_Rela rela;
  };
  std::vector<Use> uses;
  Elf64_Sym f0{};
  uint16_t code_section = 0;
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = section(i);
    if (sh.sh_type == SHT_SYMTAB) {
      const Elf64_Shdr names = section(sh.sh_link);
      for (size_t k = 0; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
        Elf64_Sym sym;
        std::memcpy(&sym, object.data() + sh.sh_offset + k * sizeof sym, sizeof sym);
        if (std::string_view(reinterpret_cast<const char*>(object.data() + names.sh_offset + sym.st_name)) == "f0")
          f0 = sym;
      }
    }
  }
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = section(i);
    if (sh.sh_type != SHT_RELA || !(section(sh.sh_info).sh_flags & SHF_EXECINSTR)) continue;
    const Elf64_Shdr symtab = section(sh.sh_link);
    const Elf64_Shdr names = section(symtab.sh_link);
    for (size_t r = 0; r < sh.sh_size / sizeof(Elf64_Rela); ++r) {
      Use use{sh.sh_offset + r * sizeof(Elf64_Rela), {}};
      std::memcpy(&use.rela, object.data() + use.rela_at, sizeof use.rela);
      Elf64_Sym sym;
      std::memcpy(&sym, object.data() + symtab.sh_offset + ELF64_R_SYM(use.rela.r_info) * sizeof sym, sizeof sym);
      if (std::string_view(reinterpret_cast<const char*>(object.data() + names.sh_offset + sym.st_name)) !=
          native_alarm_symbol)
        continue;
      EXPECT_EQ(sym.st_shndx, SHN_UNDEF);
      EXPECT_EQ(ELF64_R_TYPE(use.rela.r_info), static_cast<uint32_t>(R_X86_64_32S));
      code_section = static_cast<uint16_t>(sh.sh_info);
      uses.push_back(use);
    }
  }
  // The entry's check and the loop head's.
  ASSERT_GE(uses.size(), 2u);
  ASSERT_EQ(f0.st_shndx, code_section);

  NativeModule linked;
  ASSERT_EQ(link_one(object, linked), std::nullopt);
  const auto* code = reinterpret_cast<const uint8_t*>(linked.entries[0] - f0.st_value);
  const auto offset = static_cast<int32_t>(thread_alarm_offset());
  ASSERT_EQ(static_cast<uintptr_t>(static_cast<intptr_t>(offset)), thread_alarm_offset());
  for (const Use& use : uses) {
    int32_t in_object, in_code;
    std::memcpy(&in_object, object.data() + section(code_section).sh_offset + use.rela.r_offset, 4);
    std::memcpy(&in_code, code + use.rela.r_offset, 4);
    EXPECT_EQ(in_object, 0) << "the object holds no program's offset";
    EXPECT_EQ(in_code, offset + static_cast<int32_t>(use.rela.r_addend));
  }

  for (uint32_t type : {R_X86_64_PC32, R_X86_64_64}) {
    SCOPED_TRACE(type);
    std::vector<uint8_t> damaged = object;
    Elf64_Rela rela = uses[0].rela;
    rela.r_info = ELF64_R_INFO(ELF64_R_SYM(rela.r_info), type);
    std::memcpy(damaged.data() + uses[0].rela_at, &rela, sizeof rela);
    NativeModule out;
    auto why = link_one(damaged, out);
    ASSERT_NE(why, std::nullopt);
    EXPECT_NE(why->find("epoch alarm"), std::string::npos) << *why;
    EXPECT_EQ(out.compiled, 0u);
  }
}

}  // namespace
