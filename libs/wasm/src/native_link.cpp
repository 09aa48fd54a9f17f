// The native tier's linker for x86-64 ELF objects: every section the code
// needs at run time laid out in one mapping (code first, then read-only
// data, then anything writable), each reference to the engine's helpers,
// its vector kernels or the C library bound through a slot of its own
// within reach of the code, the unwind tables registered so a host
// function's exception passes through compiled frames.
#include "native_link.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "epoch_alarm.hpp"
#include "opcodes.hpp"

// Turns one relocatable object held in memory into code the engine can call. A first walk over the
// relocations finds the symbols that need a stub or slot, so the layout can fix every offset
// before the mapping is made. Section bytes are then copied in, stubs and slots filled,
// relocations applied and the compiled functions looked up by name. Only after that are the pages
// made executable and the unwind tables registered. The mapping is shared state for all these
// steps, and its ownership passes to the result at the end.
extern "C" void __register_frame(void*);
extern "C" void __deregister_frame(void*);

namespace wasm::detail {
namespace {

// The object, read with every offset and size checked against its end.
class ObjectView {
 public:
  explicit ObjectView(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  // Compares `size` with what is left after `at`, because `at + size` could wrap. In an object of
  // 100 bytes, 8 bytes at 96 are refused since 8 is more than 4.
  bool has(uint64_t at, uint64_t size) const { return at <= bytes_.size() && size <= bytes_.size() - at; }
  template <class T>
  bool read(uint64_t at, T& out) const {
    // Copied rather than cast, since a damaged or packed object may put a structure at an
    // unaligned offset. `out` is left alone on failure.
    if (!has(at, sizeof(T))) return false;
    std::memcpy(&out, bytes_.data() + at, sizeof(T));
    return true;
  }
  // Checks nothing itself: the caller must have passed the range through has() first.
  const uint8_t* data(uint64_t at) const { return bytes_.data() + at; }
  // A NUL-terminated name at `at` of a string table [begin, begin + size).
  std::optional<std::string_view> name(uint64_t begin, uint64_t size, uint64_t at) const {
    // `at` counts from the table's start. The search for the NUL stops at the table's end, so an
    // unterminated last name is refused. The view returned points into the object and lives no
    // longer than its bytes.
    if (!has(begin, size) || at >= size) return std::nullopt;
    const char* s = reinterpret_cast<const char*>(bytes_.data() + begin + at);
    const void* end = std::memchr(s, 0, size - at);
    if (!end) return std::nullopt;
    return std::string_view(s, static_cast<size_t>(static_cast<const char*>(end) - s));
  }

 private:
  std::span<const uint8_t> bytes_;
};

// The mapping that holds one object's code, and its unwind tables'
// registration.
struct Mapping {
  // MAP_FAILED, not null, marks a mapping not made, so the destructor skips munmap then.
  void* base = MAP_FAILED;
  size_t size = 0;
  void* frames = nullptr;
  // The frames lie inside the mapping, so they are deregistered while that memory can still be
  // read. Every early return of link_native after the mapping is made cleans up through here.
  ~Mapping() {
    if (frames) __deregister_frame(frames);
    if (base != MAP_FAILED) munmap(base, size);
  }
};

// `a` must be a power of two for the mask to work: 35 aligned to 16 gives 50 & ~15 = 48, and 48
// stays 48.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// The whole rest of the name must be a decimal number that fits: no digits, trailing characters or
// an overflow give nothing, so such a name is not taken for a helper or kernel.
std::optional<uint64_t> number_after(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return n;
}

// A jump through the slot right after it: `jmp *0(%rip)`, then the address.
constexpr size_t stub_size = 16;

}  // namespace

// Returns nothing on success, otherwise the reason as text. `out` is written only once no step can
// refuse any more. `compiled` has one flag per defined function, and the vectors put in `out` keep
// that indexing.
std::optional<std::string> link_native(std::span<const uint8_t> object, const std::vector<uint8_t>& compiled,
                                       const Helpers& helpers, const NativeSimdRow* simd,
                                       const void* const* handlers, NativeModule& out) {
  const ObjectView obj(object);
  Elf64_Ehdr eh;
  if (!obj.read(0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_type != ET_REL)
    return "machine code is not a relocatable object";
  if (eh.e_machine != EM_X86_64) return "machine code is for another kind of processor";
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || !obj.has(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr)))
    return "machine code has a damaged section table";
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  // The results can be ignored because the whole table's range was checked just above.
  for (size_t i = 0; i < sections.size(); ++i) obj.read(eh.e_shoff + i * sizeof(Elf64_Shdr), sections[i]);
  // Also refuses an object with no sections at all, as index 0 is then already out of range.
  if (eh.e_shstrndx >= sections.size()) return "machine code has a damaged section table";
  const Elf64_Shdr& names = sections[eh.e_shstrndx];

  // The symbol table and its names.
  const Elf64_Shdr* symtab = nullptr;
  for (const Elf64_Shdr& s : sections)
    if (s.sh_type == SHT_SYMTAB) symtab = &s;
  if (!symtab || symtab->sh_entsize != sizeof(Elf64_Sym) || !obj.has(symtab->sh_offset, symtab->sh_size) ||
      symtab->sh_link >= sections.size())
    return "machine code has no symbol table";
  const Elf64_Shdr& strtab = sections[symtab->sh_link];
  // Rounds down, so a partial last entry is not counted and each index below this lies in the
  // checked range.
  const size_t symbol_count = symtab->sh_size / sizeof(Elf64_Sym);
  auto symbol = [&](size_t i) {
    Elf64_Sym s{};
    obj.read(symtab->sh_offset + i * sizeof(Elf64_Sym), s);
    return s;
  };

  // Where each section goes: code, then read-only data, then writable
  // data, each group starting on a page of its own.
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // UINT64_MAX marks a section that is not loaded; symbol lookup and the relocation pass both test
  // for it.
  std::vector<uint64_t> placed(sections.size(), UINT64_MAX);
  std::optional<size_t> eh_frame;
  // A checked indirect call (a sanitizer's function-type check) reads the
  // bytes just before its target: no function starts the mapping.
  uint64_t at = 16;
  // Both ends are rounded to pages below, since they become the borders of the protection changes.
  uint64_t code_end = 0, read_only_end = 0;
  // Per symbol: its stub and its slot, when references need them.
  std::unordered_map<uint32_t, uint64_t> stub_of, slot_of;
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_type != SHT_RELA || s.sh_info >= sections.size()) continue;
    const Elf64_Shdr& target = sections[s.sh_info];
    // Relocations of sections that are not loaded, such as debug data, have nothing to patch in
    // the mapping.
    if (!(target.sh_flags & SHF_ALLOC)) continue;
    if (s.sh_entsize != sizeof(Elf64_Rela) || !obj.has(s.sh_offset, s.sh_size))
      return "machine code has a damaged relocation table";
    for (uint64_t r = 0; r < s.sh_size / sizeof(Elf64_Rela); ++r) {
      Elf64_Rela rel;
      obj.read(s.sh_offset + r * sizeof(Elf64_Rela), rel);
      const uint32_t sym = ELF64_R_SYM(rel.r_info);
      const uint32_t type = ELF64_R_TYPE(rel.r_info);
      // The later pass that applies relocations relies on this check and the table check above; it
      // does not repeat them.
      if (sym >= symbol_count) return "machine code names a symbol it does not have";
      // The alarm's offset is a number, not a place: only as an address's
      // sign-extended displacement does it mean what the code means.
      if (type != R_X86_64_32S && symbol(sym).st_shndx == SHN_UNDEF &&
          obj.name(strtab.sh_offset, strtab.sh_size, symbol(sym).st_name) == native_alarm_symbol)
        return "machine code refers to the epoch alarm other than by its offset";
      // Offsets of 0 are placeholders until the layout. One slot serves all references to a
      // symbol, and these loads keep going through it even when the symbol is defined in the
      // object.
      if (type == R_X86_64_GOTPCREL || type == R_X86_64_GOTPCRELX || type == R_X86_64_REX_GOTPCRELX) {
        slot_of.emplace(sym, 0);
      } else if ((type == R_X86_64_PLT32 || type == R_X86_64_PC32) && symbol(sym).st_shndx == SHN_UNDEF) {
        stub_of.emplace(sym, 0);
      }
    }
  }
  // Each round places one group, so sections of one protection end up side by side whatever their
  // order in the object. A section both executable and writable counts as code.
  for (int group = 0; group < 3; ++group) {
    for (size_t i = 0; i < sections.size(); ++i) {
      const Elf64_Shdr& s = sections[i];
      // Empty sections stay unplaced too, so a symbol defined in one has no address here.
      if (!(s.sh_flags & SHF_ALLOC) || (s.sh_flags & SHF_EXCLUDE) || s.sh_size == 0) continue;
      const int g = (s.sh_flags & SHF_EXECINSTR) ? 0 : (s.sh_flags & SHF_WRITE) ? 2 : 1;
      if (g != group) continue;
      if (s.sh_type != SHT_PROGBITS && s.sh_type != SHT_NOBITS && s.sh_type != SHT_X86_64_UNWIND)
        return "machine code has a section of an unknown kind";
      // A NOBITS section has a size but no bytes in the object, so there is no range to check.
      if (s.sh_type != SHT_NOBITS && !obj.has(s.sh_offset, s.sh_size)) return "machine code has a damaged section";
      const uint64_t align = s.sh_addralign > 1 ? s.sh_addralign : 1;
      // mmap promises page alignment only, so an offset aligned to more than a page would not give
      // an address aligned that far.
      if ((align & (align - 1)) != 0 || align > page) return "machine code asks for an alignment this cannot give";
      at = align_up(at, align);
      placed[i] = at;
      at += s.sh_size;
      if (auto name = obj.name(names.sh_offset, names.sh_size, s.sh_name); name && *name == ".eh_frame") {
        // The unwinder walks the records until it meets a zero length. Nothing writes those four
        // bytes: they are zero because the mapping is anonymous.
        eh_frame = i;
        at += 4;  // the zero length that ends the tables
      }
    }
    if (group == 0) {
      // Each stub uses 14 of its 16 bytes, six for the jump and eight for the address.
      at = align_up(at, stub_size);
      for (auto& [sym, offset] : stub_of) {
        offset = at;
        at += stub_size;
      }
      code_end = at = align_up(at, page);
    } else if (group == 1) {
      // Slots sit with the read-only data: they are filled while the mapping is still writable and
      // sealed with it afterwards.
      at = align_up(at, 8);
      for (auto& [sym, offset] : slot_of) {
        offset = at;
        at += 8;
      }
      read_only_end = at = align_up(at, page);
    }
  }
  const uint64_t total = align_up(at, page);

  auto mapping = std::make_shared<Mapping>();
  mapping->size = total;
  // Writable but not executable while it is filled. Its zeroed pages also supply the contents of
  // NOBITS sections, which the copy below skips.
  mapping->base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping->base == MAP_FAILED) return "no memory for machine code";
  uint8_t* base = static_cast<uint8_t*>(mapping->base);
  const uint64_t base_address = reinterpret_cast<uint64_t>(base);
  for (size_t i = 0; i < sections.size(); ++i)
    if (placed[i] != UINT64_MAX && sections[i].sh_type != SHT_NOBITS)
      std::memcpy(base + placed[i], obj.data(sections[i].sh_offset), sections[i].sh_size);

  // Every symbol's address in this process.
  std::string unresolved;
  // Gives nothing when there is no address. `unresolved` is set only for an undefined symbol whose
  // name was readable but matched nothing, which lets callers choose between naming it and a
  // general message.
  auto address_of = [&](uint32_t i) -> std::optional<uint64_t> {
    const Elf64_Sym s = symbol(i);
    if (s.st_shndx == SHN_ABS) return s.st_value;
    if (s.st_shndx != SHN_UNDEF) {
      if (s.st_shndx >= sections.size() || placed[s.st_shndx] == UINT64_MAX) return std::nullopt;
      // In a relocatable object a symbol's value is its offset within its section.
      return base_address + placed[s.st_shndx] + s.st_value;
    }
    auto name = obj.name(strtab.sh_offset, strtab.sh_size, s.st_name);
    if (!name) return std::nullopt;
    // A name with an engine prefix and a number never falls through to the C library lookup, even
    // when the number is out of range.
    if (auto n = number_after(*name, native_helper_prefix)) {
      if (*n < native_helper_count) return native_helper_address(helpers, *n);
    } else if (auto k = number_after(*name, native_kernel_prefix)) {
      // A row without a kernel leaves the symbol unresolved, so the link fails instead of the code
      // jumping to null.
      if (*k < 256 && simd[*k].kernel) return simd[*k].kernel;
    } else if (*name == native_alarm_symbol) {
      return thread_alarm_offset();  // this program's, never the one that made the code
    } else {
      // What the code generator calls of the C library (memcpy, fmod).
      if (void* p = dlsym(RTLD_DEFAULT, std::string(*name).c_str())) return reinterpret_cast<uint64_t>(p);
    }
    unresolved = std::string(*name);
    return std::nullopt;
  };
  for (auto& [sym, offset] : stub_of) {
    auto target = address_of(sym);
    if (!target) return "machine code calls " + (unresolved.empty() ? "a symbol it does not define" : unresolved);
    // The zero displacement counts from the end of the six-byte jump, so the address is read from
    // offset + 6, where the next copy puts it.
    static constexpr uint8_t jump[6] = {0xFF, 0x25, 0, 0, 0, 0};
    std::memcpy(base + offset, jump, sizeof jump);
    std::memcpy(base + offset + sizeof jump, &*target, 8);
  }
  for (auto& [sym, offset] : slot_of) {
    auto target = address_of(sym);
    if (!target) return "machine code reads " + (unresolved.empty() ? "a symbol it does not define" : unresolved);
    std::memcpy(base + offset, &*target, 8);
  }

  // Runs after the layout and the mapping, as each value depends on final addresses in this
  // process.
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_type != SHT_RELA || s.sh_info >= sections.size() || placed[s.sh_info] == UINT64_MAX) continue;
    const Elf64_Shdr& target = sections[s.sh_info];
    uint8_t* into = base + placed[s.sh_info];
    for (uint64_t r = 0; r < s.sh_size / sizeof(Elf64_Rela); ++r) {
      Elf64_Rela rel;
      obj.read(s.sh_offset + r * sizeof(Elf64_Rela), rel);
      const uint32_t sym = ELF64_R_SYM(rel.r_info);
      const uint32_t type = ELF64_R_TYPE(rel.r_info);
      if (type == R_X86_64_NONE) continue;
      const uint64_t width = type == R_X86_64_64 || type == R_X86_64_PC64 ? 8 : 4;
      // Written as a subtraction so that a huge offset cannot wrap: in a section of 100 bytes, a
      // 4-byte field at 98 is refused since only 2 remain.
      if (rel.r_offset > target.sh_size || width > target.sh_size - rel.r_offset)
        return "machine code relocates past its section";
      const uint64_t place = reinterpret_cast<uint64_t>(into + rel.r_offset);
      uint64_t s_addr;
      // One symbol may have both a slot and a stub, so the relocation's type decides: a slot holds
      // the address to load, while a stub is code to jump to.
      if (auto slot = slot_of.find(sym); slot != slot_of.end() &&
          (type == R_X86_64_GOTPCREL || type == R_X86_64_GOTPCRELX || type == R_X86_64_REX_GOTPCRELX)) {
        s_addr = base_address + slot->second;
      } else if (auto stub = stub_of.find(sym); stub != stub_of.end()) {
        s_addr = base_address + stub->second;
      } else {
        auto a = address_of(sym);
        if (!a) return "machine code refers to " + (unresolved.empty() ? "a section it does not load" : unresolved);
        s_addr = *a;
      }
      // A negative addend works through unsigned wraparound. For a call field at 0x1000, a stub at
      // 0x1200 and addend -4, `value` is 0x11FC and `relative` 0x1FC; the processor adds that to
      // the next instruction's address, 0x1004, and reaches 0x1200.
      const uint64_t value = s_addr + static_cast<uint64_t>(rel.r_addend);
      auto put32 = [&](uint64_t v, bool fits) -> bool {
        if (!fits) return false;
        const uint32_t w = static_cast<uint32_t>(v);
        std::memcpy(into + rel.r_offset, &w, 4);
        return true;
      };
      const int64_t relative = static_cast<int64_t>(value - place);
      bool ok = true;
      switch (type) {
        case R_X86_64_64: std::memcpy(into + rel.r_offset, &value, 8); break;
        case R_X86_64_PC64: std::memcpy(into + rel.r_offset, &relative, 8); break;
        case R_X86_64_PC32: case R_X86_64_PLT32: case R_X86_64_GOTPCREL: case R_X86_64_GOTPCRELX:
        case R_X86_64_REX_GOTPCRELX:
          ok = put32(static_cast<uint64_t>(relative), relative >= INT32_MIN && relative <= INT32_MAX);
          break;
        case R_X86_64_32: ok = put32(value, value <= UINT32_MAX); break;
        case R_X86_64_32S:
          // The processor sign-extends this field, so -8 is accepted here, while the zero-extended
          // form above refuses it.
          ok = put32(value, static_cast<int64_t>(value) >= INT32_MIN && static_cast<int64_t>(value) <= INT32_MAX);
          break;
        default: return "machine code uses relocation " + std::to_string(type);
      }
      if (!ok) return "machine code refers to an address out of its reach";
    }
  }

  // The functions, by name.
  std::unordered_map<std::string_view, uint64_t> functions;
  // The map's keys are views into the object's string table, valid for the length of this call.
  // Functions without an address are left out.
  for (size_t i = 0; i < symbol_count; ++i) {
    const Elf64_Sym s = symbol(i);
    if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF) continue;
    auto name = obj.name(strtab.sh_offset, strtab.sh_size, s.st_name);
    auto a = address_of(static_cast<uint32_t>(i));
    if (name && a) functions[*name] = *a;
  }
  std::vector<uint64_t> entries(compiled.size(), 0), bodies(compiled.size(), 0), indirects(compiled.size(), 0);
  size_t count = 0;
  for (size_t i = 0; i < compiled.size(); ++i) {
    if (!compiled[i]) continue;
    auto f = functions.find("f" + std::to_string(i));
    auto b = functions.find("b" + std::to_string(i));
    // Both the `f` and the `b` symbol are required of each flagged function; `r` is optional, and
    // its address stays 0 when absent.
    if (f == functions.end() || b == functions.end()) return "machine code lacks function " + std::to_string(i);
    entries[i] = f->second;
    bodies[i] = b->second;
    if (auto r = functions.find("r" + std::to_string(i)); r != functions.end()) indirects[i] = r->second;
    ++count;
  }
  // Must follow the last write to code, stubs and slots, as those pages cannot be written
  // afterwards. The writable group past `read_only_end` keeps its protection. With no read-only
  // data and no slots the two ends are equal, and the second call is skipped.
  if (mprotect(base, code_end, PROT_READ | PROT_EXEC) != 0 ||
      (read_only_end > code_end && mprotect(base + code_end, read_only_end - code_end, PROT_READ) != 0))
    return "machine code could not be made executable";
  // Registered after relocation, because the tables refer to the code through fields patched
  // there, and after the last failure return. Setting `frames` makes the destructor undo it.
  if (eh_frame) {
    mapping->frames = base + placed[*eh_frame];
    __register_frame(mapping->frames);
  }

  out.entries = std::move(entries);
  out.bodies = std::move(bodies);
  out.stubs.assign(compiled.size(), {});
  for (size_t i = 0; i < compiled.size(); ++i) {
    // An entry of 0 means the function was not compiled; its stub stays as the assign above left
    // it.
    if (!out.entries[i]) continue;
    out.stubs[i] = {native_stub(out.entries[i], indirects[i], handlers[op_Native])};
  }
  out.compiled = count;
  // The addresses in `out` point into this mapping, so they are good only while an owner of it is
  // kept.
  out.owner = std::move(mapping);
  return std::nullopt;
}

}  // namespace wasm::detail
