// The engine links machine code itself, from an object made in the helper
// process or saved with a module: an object it cannot use is refused with
// its reason and leaves nothing linked, and reading one never strays past
// its end (the sanitizer build holds it to that).
#include <gtest/gtest.h>

#include <algorithm>

#include <elf.h>
#include <unistd.h>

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

// The code generator splits what the branch weights call cold (traps,
// the checked copy of a loop, the engine's slow paths) off each function
// into a section of its own; the linker places them all after every
// function's hot part, so the hot parts share lines and pages, and binds
// the jumps between the parts in both directions. Each function still
// starts on its 16 bytes, and the code runs as the interpreter does,
// traps included.
TEST(NativeLink, ColdPartsFollowAllTheHotCode) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const char* text = R"((module
    (memory 1)
    (func $sum (export "sum") (param i32) (result i32) (local i32)
      (loop $l
        (local.set 1 (i32.add (local.get 1) (i32.load (local.get 0))))
        (br_if $l (local.tee 0 (i32.sub (local.get 0) (i32.const 4)))))
      (local.get 1))
    (func $div (export "div") (param i32 i32) (result i32) (i32.div_s (local.get 0) (local.get 1)))
    (func (export "both") (param i32) (result i32)
      (call $div (call $sum (local.get 0)) (i32.sub (local.get 0) (i32.const 64))))))";
  const std::vector<uint8_t> object = object_of(text);
  Elf64_Ehdr eh;
  ASSERT_GT(object.size(), sizeof eh);
  std::memcpy(&eh, object.data(), sizeof eh);
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, object.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    return sh;
  };
  const Elf64_Shdr names = section(eh.e_shstrndx);
  auto name_of = [&](const Elf64_Shdr& sh) {
    return std::string_view(reinterpret_cast<const char*>(object.data() + names.sh_offset + sh.sh_name));
  };
  // Per entry (f0, f1, f2) its section; per relocation from an entry's
  // section to a cold part, its place and the cold section.
  std::vector<std::pair<std::string, Elf64_Sym>> entries;
  struct Jump {
    size_t entry;
    Elf64_Rela rela;
  };
  std::vector<Jump> jumps;
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = section(i);
    if (sh.sh_type != SHT_SYMTAB) continue;
    const Elf64_Shdr strings = section(sh.sh_link);
    auto sym_at = [&](size_t k) {
      Elf64_Sym sym;
      std::memcpy(&sym, object.data() + sh.sh_offset + k * sizeof sym, sizeof sym);
      return sym;
    };
    for (size_t k = 0; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
      const Elf64_Sym sym = sym_at(k);
      const std::string name(reinterpret_cast<const char*>(object.data() + strings.sh_offset + sym.st_name));
      if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC && name.size() == 2 && name[0] == 'f') entries.push_back({name, sym});
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t r = 0; r < eh.e_shnum; ++r) {
      const Elf64_Shdr rs = section(r);
      if (rs.sh_type != SHT_RELA) continue;
      for (size_t e = 0; e < entries.size(); ++e) {
        if (rs.sh_info != entries[e].second.st_shndx) continue;
        for (size_t n = 0; n < rs.sh_size / sizeof(Elf64_Rela); ++n) {
          Elf64_Rela rela;
          std::memcpy(&rela, object.data() + rs.sh_offset + n * sizeof rela, sizeof rela);
          const Elf64_Sym target = sym_at(ELF64_R_SYM(rela.r_info));
          if (target.st_shndx < eh.e_shnum && name_of(section(target.st_shndx)).starts_with(".text.split.") &&
              ELF64_R_TYPE(rela.r_info) != R_X86_64_64)
            jumps.push_back({e, rela});
        }
      }
    }
  }
  ASSERT_EQ(entries.size(), 3u);
  ASSERT_FALSE(jumps.empty()) << "the entries have cold parts";

  NativeModule linked;
  const std::vector<uint8_t> compiled{1, 1, 1};
  linked.entries.assign(3, 0);
  linked.stubs.resize(3);
  ASSERT_EQ(link_native(object, compiled, native_helpers(), native_simd_rows(true), handler_table(), linked),
            std::nullopt);
  uint64_t hot_end = 0;
  for (size_t e = 0; e < 3; ++e) {
    EXPECT_EQ(linked.entries[e] % 16, 0u);
    EXPECT_EQ(linked.bodies[e] % 16, 0u);
    hot_end = std::max({hot_end, linked.entries[e] + entries[e].second.st_size, linked.bodies[e]});
  }
  for (const Jump& j : jumps) {
    // The jump's target, from its displacement as linked: S + A - P.
    const uint64_t place = linked.entries[j.entry] - entries[j.entry].second.st_value + j.rela.r_offset;
    int32_t displacement;
    std::memcpy(&displacement, reinterpret_cast<const void*>(place), 4);
    const uint64_t cold = place + static_cast<uint64_t>(static_cast<int64_t>(displacement)) -
                          static_cast<uint64_t>(j.rela.r_addend);
    EXPECT_GT(cold, hot_end) << entries[j.entry].first << "'s cold part lies among the hot code";
  }

  // The code, with its traps taken in the cold parts, as the interpreter.
  const auto bytes = wasm_test::wat(text);
  wasm::Config config;
  config.fuel = config.epoch = config.canonicalize_nans = true;
  std::optional<wasm::Engine> engines[2];
  std::optional<wasm::Module> modules[2];
  for (int k = 0; k < 2; ++k) {
    config.tiering = k ? wasm::Tiering::compile_all : wasm::Tiering::interpreter_only;
    engines[k].emplace(config);
    auto m = wasm::Module::compile(*engines[k], bytes);
    ASSERT_TRUE(m) << m.error().message;
    modules[k] = *m;
  }
  ASSERT_TRUE(modules[1]->data().native);
  for (int32_t n : {64, 128, 65536, 65540, 65532}) {
    SCOPED_TRACE(n);
    std::string outcome[2];
    for (int k = 0; k < 2; ++k) {
      wasm::Store store(*engines[k]);
      ASSERT_TRUE(store.set_fuel(1'000'000));
      store.set_epoch_deadline(1'000'000);
      auto instance = wasm::Instance::create(store, *modules[k], {});
      ASSERT_TRUE(instance) << instance.error().message;
      auto r = instance->func("both")->call(store, {wasm::Value::from_i32(n)});
      if (r) {
        outcome[k] = std::to_string((*r)[0].i32);
      } else {
        outcome[k] = r.error().message;
        for (const auto& frame : r.error().backtrace) outcome[k] += " <- " + std::to_string(frame.func_index);
      }
      outcome[k] += " fuel " + std::to_string(store.fuel());
    }
    EXPECT_EQ(outcome[1], outcome[0]);
  }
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
  // Every relocation naming the alarm.
  struct Use {
    size_t rela_at;  // the relocation's offset in the object
    Elf64_Rela rela;
    uint32_t section;  // the code's section it patches
  };
  std::vector<Use> uses;
  uint64_t code_bytes = 0;
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = section(i);
    if (sh.sh_flags & SHF_EXECINSTR) code_bytes += sh.sh_size + sh.sh_addralign;
    if (sh.sh_type != SHT_RELA || !(section(sh.sh_info).sh_flags & SHF_EXECINSTR)) continue;
    const Elf64_Shdr symtab = section(sh.sh_link);
    const Elf64_Shdr names = section(symtab.sh_link);
    for (size_t r = 0; r < sh.sh_size / sizeof(Elf64_Rela); ++r) {
      Use use{sh.sh_offset + r * sizeof(Elf64_Rela), {}, sh.sh_info};
      std::memcpy(&use.rela, object.data() + use.rela_at, sizeof use.rela);
      Elf64_Sym sym;
      std::memcpy(&sym, object.data() + symtab.sh_offset + ELF64_R_SYM(use.rela.r_info) * sizeof sym, sizeof sym);
      if (std::string_view(reinterpret_cast<const char*>(object.data() + names.sh_offset + sym.st_name)) !=
          native_alarm_symbol)
        continue;
      EXPECT_EQ(sym.st_shndx, SHN_UNDEF);
      EXPECT_EQ(ELF64_R_TYPE(use.rela.r_info), static_cast<uint32_t>(R_X86_64_32S));
      uses.push_back(use);
    }
  }
  // The entry's check and the loop head's.
  ASSERT_GE(uses.size(), 2u);

  // The linker places the code's sections (the functions' hot and cold
  // parts) as it sees fit, all within the first page for code this small:
  // each use is found there by the instruction's bytes before it, every
  // place they stand holding this program's offset.
  NativeModule linked;
  ASSERT_EQ(link_one(object, linked), std::nullopt);
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  ASSERT_LT(code_bytes + 16, page);
  const auto* code = reinterpret_cast<const uint8_t*>(linked.entries[0] & ~(page - 1));
  const auto offset = static_cast<int32_t>(thread_alarm_offset());
  ASSERT_EQ(static_cast<uintptr_t>(static_cast<intptr_t>(offset)), thread_alarm_offset());
  constexpr size_t before = 5;  // the compare's prefixes, opcode and operand byte
  for (const Use& use : uses) {
    ASSERT_GE(use.rela.r_offset, before);
    const uint8_t* in_object = object.data() + section(use.section).sh_offset + use.rela.r_offset;
    int32_t held;
    std::memcpy(&held, in_object, 4);
    EXPECT_EQ(held, 0) << "the object holds no program's offset";
    size_t places = 0, right = 0;
    for (const uint8_t* at = code; at + before + 4 <= code + page; ++at) {
      if (std::memcmp(at, in_object - before, before) != 0) continue;
      ++places;
      std::memcpy(&held, at + before, 4);
      right += held == offset + static_cast<int32_t>(use.rela.r_addend) ? 1 : 0;
    }
    EXPECT_GE(places, uses.size());
    EXPECT_EQ(right, places);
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
