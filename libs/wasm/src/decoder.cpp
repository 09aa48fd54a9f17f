// Decoding: the sections of a binary module into ModuleData, with every
// structural check of the format. Function bodies are walked instruction by
// instruction by the validator, which reports their structural faults too.
#include <algorithm>

#include "module.hpp"
#include "reader.hpp"

namespace wasm::detail {
namespace {

// Upper bound on the locals one function body declares, summed over its groups; exactly 50000
// still passes. Parameters come from the function type and are not counted.
constexpr uint32_t max_locals = 50000;
constexpr uint64_t max_pages = 65536;

}  // namespace

// The byte is returned as a ValType unchanged, so the enumerators have to carry the encoding's own
// byte values. A type added to the enum also needs a case here, or it is reported as malformed.
ValType read_valtype(Reader& r) {
  uint8_t b = r.u8();
  // Has to run before the switch: otherwise the garbage collection types would fall into the
  // default and be reported as malformed instead of unsupported.
  refuse_unsupported_type(b);
  switch (b) {
    case 0x7F: case 0x7E: case 0x7D: case 0x7C: case 0x7B: case 0x70: case 0x6F: case exnref_byte:
      return static_cast<ValType>(b);
    default:
      malformed("malformed value type");
  }
}

// Refuses only the bytes listed and returns for anything else, valid or not, so the caller still
// has to judge the byte itself.
void refuse_unsupported_type(uint8_t b) {
  switch (b) {
    // any, eq, i31, struct, array, none, nofunc, noextern; (ref t), (ref null t)
    case 0x6E: case 0x6D: case 0x6C: case 0x6B: case 0x6A: case 0x71: case 0x73: case 0x72: case 0x64: case 0x63:
      invalid("garbage collection is not supported: reference type 0x" + hex(b) + " is refused");
    default:
      break;
  }
}

// Digits are taken from the low end and inserted at the front. The do-while makes zero yield a
// digit, and a single digit is padded, so 0 gives "00" and 0x6E gives "6e"; longer values get no
// padding, so 0x123 gives "123".
std::string hex(uint32_t v) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), digits[v & 15]);
    v >>= 4;
  } while (v);
  if (s.size() == 1) s.insert(s.begin(), '0');
  return s;
}

// The count is not used to reserve space; the vector grows only as entries are read.
std::vector<uint32_t> read_tag_section(Reader& s) {
  std::vector<uint32_t> tags;
  uint32_t n = s.u32();
  for (uint32_t i = 0; i < n; ++i) tags.push_back(read_tag_type(s));
  return tags;
}

// Shared by the tag section and tag imports, so both accept only attribute 0. The type index is
// returned without a check against the module's types.
uint32_t read_tag_type(Reader& r) {
  if (r.u8() != 0) malformed("malformed tag attribute");
  return r.u32();
}

// Builds the tag index space, imports first and the module's own tags after them: with two
// imported tags, the first entry of m.tags has index 2. The result is a fresh vector, so changes
// to it do not reach the module.
std::vector<uint32_t> module_tags(const ModuleData& m) {
  std::vector<uint32_t> tags;
  for (const auto& im : m.imports)
    if (im.kind == tag_kind) tags.push_back(im.type_index);
  tags.insert(tags.end(), m.tags.begin(), m.tags.end());
  return tags;
}

namespace {

// Narrower than read_valtype: only 0x70 and 0x6F pass, so exnref is refused here although it is
// accepted as a value type.
ValType read_reftype(Reader& r) {
  uint8_t b = r.u8();
  if (b != 0x70 && b != 0x6F) malformed("malformed reference type");
  return static_cast<ValType>(b);
}

// Without flag 1 the maximum keeps its default. The minimum and maximum are not compared here.
Limits read_limits(Reader& r) {
  uint8_t flag = r.u8();
  Limits l;
  if (flag > 1) malformed("integer too large");
  l.min = r.u32();
  if (flag == 1) l.max = r.u32();
  return l;
}

// Flags: bit 0 a maximum follows, bit 1 shared (threads), bit 2 the
// memory is addressed by i64 and its limits are 64-bit.
MemoryType read_memtype(Reader& r) {
  uint8_t flag = r.u8();
  if (flag > 7) malformed("integer too large");
  // Tested after the range check, so a flag above 7 is malformed even when its shared bit is set.
  // A flag of 5 passes both tests and means 64-bit limits with a maximum.
  if (flag & 2) invalid("threads are not supported: shared memories are refused");
  MemoryType t;
  t.index64 = flag & 4;
  t.limits.min = t.index64 ? r.u64() : r.u32();
  if (flag & 1) t.limits.max = t.index64 ? r.u64() : r.u32();
  return t;
}

TableType read_tabletype(Reader& r) {
  TableType t;
  t.elem = read_reftype(r);
  t.limits = read_limits(r);
  return t;
}

GlobalType read_globaltype(Reader& r) {
  GlobalType g;
  g.type = read_valtype(r);
  uint8_t m = r.u8();
  if (m > 1) malformed("malformed mutability");
  g.mut = m == 1;
  return g;
}

}  // namespace

// Reads up to the end opcode 0x0B and yields one of two forms. A single constant, reference or
// global read is described by kind, type and bits, with ops left empty. A longer expression is run
// on a small stack to check its shape, and its instructions are kept in ops for
// evaluate_extended_const.
ConstExpr read_const_expr(Reader& r) {
  ConstExpr e;
  std::vector<std::pair<uint8_t, uint64_t>> ops;
  for (;;) {
    uint8_t op = r.u8();
    if (op == 0x0B) break;
    uint64_t imm = 0;
    switch (op) {
      // The cast to 32 bits before widening clears the upper half: -1 is stored as 0xFFFFFFFF, the
      // same form the folding below gives i32 results.
      case 0x41: e.kind = ConstExpr::Kind::i32; e.type = ValType::i32; e.bits = imm = static_cast<uint32_t>(r.s32()); break;
      case 0x42: e.kind = ConstExpr::Kind::i64; e.type = ValType::i64; e.bits = imm = static_cast<uint64_t>(r.s64()); break;
      case 0x43: e.kind = ConstExpr::Kind::f32; e.type = ValType::f32; e.bits = r.f32_bits(); break;
      case 0x44: e.kind = ConstExpr::Kind::f64; e.type = ValType::f64; e.bits = r.f64_bits(); break;
      // The type is not set, since the globals are not known here.
      case 0x23: e.kind = ConstExpr::Kind::global; e.bits = imm = r.u32(); break;
      case 0xD0: e.kind = ConstExpr::Kind::ref_null; e.type = read_reftype(r); break;
      case 0xD2: e.kind = ConstExpr::Kind::ref_func; e.type = ValType::funcref; e.bits = r.u32(); break;
      case 0x6A: case 0x6B: case 0x6C: case 0x7C: case 0x7D: case 0x7E:  // integer add, sub, mul
        break;
      case 0xFD: {
        uint32_t sub = r.u32();
        if (sub != 12) invalid("constant expression required");
        e.kind = ConstExpr::Kind::v128;
        e.type = ValType::v128;
        std::memcpy(e.v128.data(), r.bytes(16), 16);
        break;
      }
      default:
        // Anything else is either an unknown byte or a non-constant
        // instruction; both make the expression unusable.
        invalid("constant expression required");
    }
    ops.emplace_back(op, imm);
  }
  // A lone operator must not return here, as it has no operands; it goes on to the loop below,
  // which refuses it for having fewer than two values.
  if (ops.size() == 1 && ops[0].first != 0x6A && ops[0].first != 0x6B && ops[0].first != 0x6C &&
      ops[0].first != 0x7C && ops[0].first != 0x7D && ops[0].first != 0x7E)
    return e;
  if (ops.empty()) invalid("type mismatch");
  // Several instructions: integer arithmetic only. Its types are checked
  // by the validator, which knows the globals; here it is folded when it
  // reads none.
  bool reads_global = false;
  std::vector<std::pair<ValType, uint64_t>> stack;
  for (auto [op, imm] : ops) {
    switch (op) {
      case 0x41: stack.emplace_back(ValType::i32, imm); break;
      case 0x42: stack.emplace_back(ValType::i64, imm); break;
      // Type and value are placeholders. The type does no harm, because an expression that gets
      // through this loop with one value left ends in an operator, and that operator sets the
      // result type.
      case 0x23: reads_global = true; stack.emplace_back(ValType::i32, 0); break;
      case 0x6A: case 0x6B: case 0x6C: case 0x7C: case 0x7D: case 0x7E: {
        if (stack.size() < 2) invalid("type mismatch");
        uint64_t b = stack.back().second;
        stack.pop_back();
        uint64_t& a = stack.back().second;
        bool wide = op >= 0x7C;
        stack.back().first = wide ? ValType::i64 : ValType::i32;
        switch (op) {
          case 0x6A: case 0x7C: a += b; break;
          case 0x6B: case 0x7D: a -= b; break;
          default: a *= b; break;
        }
        // Arithmetic is done in 64 bits, so i32 results are cut back after each step: 0 - 1 gives
        // 0xFFFFFFFFFFFFFFFF and is stored as 0xFFFFFFFF.
        if (!wide) a = static_cast<uint32_t>(a);
        break;
      }
      default:
        invalid("constant expression required");
    }
  }
  // Leftover operands are refused too: two constants with no operator leave a stack of 2.
  if (stack.size() != 1) invalid("type mismatch");
  e.kind = stack[0].first == ValType::i64 ? ConstExpr::Kind::i64 : ConstExpr::Kind::i32;
  e.type = stack[0].first;
  // With a global involved the folded number rests on the placeholder zero, so it is dropped; the
  // real value has to come from running ops against an instance's globals.
  e.bits = reads_global ? 0 : stack[0].second;
  e.ops = std::move(ops);
  return e;
}

void decode(ModuleData& m) {
  Reader r(m.bytes.data(), m.bytes.data() + m.bytes.size());
  if (r.left() < 4) malformed("unexpected end");
  if (std::memcmp(r.pos(), "\0asm", 4) != 0) malformed("magic header not detected");
  r.bytes(4);
  if (r.left() < 4) malformed("unexpected end");
  if (std::memcmp(r.bytes(4), "\x01\0\0\0", 4) != 0) malformed("unknown binary version");

  // Holds the rank of the last section from the order table below, not its id.
  int last_id = 0;
  std::vector<uint32_t> func_decls;
  bool saw_code = false;
  while (!r.done()) {
    uint8_t id = r.u8();
    uint32_t size = r.u32();
    if (size > r.left()) malformed("length out of bounds");
    Reader s = r.part(size);
    if (id == 0) {
      // Read outside the try, so a fault in a custom section's own name is not swallowed like one
      // in its content.
      std::string name = s.name();
      if (name == "name") {
        // Function names only; a faulty name section is ignored, as any
        // custom section's content is.
        try {
          while (!s.done()) {
            uint8_t sub = s.u8();
            uint32_t len = s.u32();
            // The subsection gets its own reader, cut to what is left, and the outer one is moved
            // past it first. Names read before a fault stay in the map, and a repeated index keeps
            // the last name.
            Reader ss(s.pos(), s.pos() + std::min<size_t>(len, s.left()));
            s.bytes(std::min<size_t>(len, s.left()));
            if (sub != 1) continue;
            uint32_t n = ss.u32();
            for (uint32_t i = 0; i < n; ++i) {
              uint32_t idx = ss.u32();
              m.func_names[idx] = ss.name();
            }
          }
        } catch (const CompileError&) {
        }
      }
      // Skips the order and size checks: custom sections may stand anywhere, repeat, and hold
      // unread bytes.
      continue;
    }
    // Sections come in a fixed order: data count sits between element
    // and code, tags between memory and global.
    static const int order[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 12, 13, 11, 6};
    // Must precede the table lookup, which has entries for ids 0 to 13 only.
    if (id > 13) malformed("malformed section id");
    int rank = order[id];
    // Ranks must strictly rise, which also refuses a repeated section. Ids 5, 13, 6 have ranks 5,
    // 6, 7 and pass; id 12 after id 10 gives 11 after 12 and fails.
    if (rank <= last_id) malformed("unexpected content after last section");
    last_id = rank;
    switch (id) {
      case 1: {
        uint32_t n = s.u32();
        for (uint32_t i = 0; i < n; ++i) {
          uint8_t form = s.u8();
          // struct, array, sub, sub final, rec
          if (form == 0x5F || form == 0x5E || form == 0x50 || form == 0x4F || form == 0x4E)
            invalid("garbage collection is not supported: type form 0x" + hex(form) + " is refused");
          if (form != 0x60) malformed("integer representation too long");
          FuncType t;
          uint32_t np = s.u32();
          for (uint32_t k = 0; k < np; ++k) t.params.push_back(read_valtype(s));
          uint32_t nr = s.u32();
          for (uint32_t k = 0; k < nr; ++k) t.results.push_back(read_valtype(s));
          m.types.push_back(std::move(t));
        }
        break;
      }
      case 2: {
        uint32_t n = s.u32();
        for (uint32_t i = 0; i < n; ++i) {
          Import im;
          im.module = s.name();
          im.name = s.name();
          uint8_t kind = s.u8();
          switch (kind) {
            case 0:
              im.kind = ExternKind::func;
              im.type_index = s.u32();
              // Can be checked at once, because the type section ranks before imports. Imported
              // functions enter m.funcs here and defined ones only at the end, which keeps imports
              // first in the index space.
              if (im.type_index >= m.types.size()) invalid("unknown type");
              m.funcs.push_back(im.type_index);
              ++m.imported_funcs;
              break;
            case 1:
              im.kind = ExternKind::table;
              im.table = read_tabletype(s);
              m.tables.push_back(im.table);
              ++m.imported_tables;
              break;
            case 2:
              im.kind = ExternKind::memory;
              im.memory = read_memtype(s);
              m.memories.push_back(im.memory);
              ++m.imported_memories;
              break;
            case 3:
              im.kind = ExternKind::global;
              im.global = read_globaltype(s);
              m.globals.push_back(im.global);
              ++m.imported_globals;
              break;
            case 4:
              im.kind = tag_kind;
              // Tag imports are recorded in m.imports alone; module_tags puts them ahead of
              // m.tags.
              im.type_index = read_tag_type(s);
              break;
            default:
              malformed("malformed import kind");
          }
          m.imports.push_back(std::move(im));
        }
        break;
      }
      case 3: {
        uint32_t n = s.u32();
        for (uint32_t i = 0; i < n; ++i) func_decls.push_back(s.u32());
        break;
      }
      case 4: {
        uint32_t n = s.u32();
        for (uint32_t i = 0; i < n; ++i) m.tables.push_back(read_tabletype(s));
        break;
      }
      case 5: {
        uint32_t n = s.u32();
        for (uint32_t i = 0; i < n; ++i) m.memories.push_back(read_memtype(s));
        break;
      }
      case 6: {
        uint32_t n = s.u32();
        for (uint32_t i = 0; i < n; ++i) {
          GlobalDef g;
          g.type = read_globaltype(s);
          g.init = read_const_expr(s);
          m.globals.push_back(g.type);
          m.global_defs.push_back(g);
        }
        break;
      }
      case 7: {
        uint32_t n = s.u32();
        for (uint32_t i = 0; i < n; ++i) {
          ExportDef e;
          e.name = s.name();
          uint8_t kind = s.u8();
          if (kind > 4) malformed("malformed export kind");
          e.kind = static_cast<ExternKind>(kind);
          e.index = s.u32();
          m.exports.push_back(std::move(e));
        }
        break;
      }
      case 8:
        m.start = s.u32();
        break;
      case 9: {
        uint32_t n = s.u32();
        for (uint32_t i = 0; i < n; ++i) {
          ElemSegment e;
          uint32_t flags = s.u32();
          if (flags > 7) malformed("malformed elements segment kind");
          // Bit 0 clear means active, and bit 1 then announces a table index. With bit 0 set, bit
          // 1 tells declarative from passive. Bit 2 selects expressions over function indices. So
          // 3 is declarative with indices, and 6 is active with a table index and expressions.
          bool passive_or_decl = flags & 1;
          bool explicit_table = flags & 2;
          bool exprs = flags & 4;
          if (!passive_or_decl) {
            e.mode = ElemSegment::Mode::active;
            if (explicit_table) e.table = s.u32();
            e.offset = read_const_expr(s);
          } else {
            e.mode = explicit_table ? ElemSegment::Mode::declarative : ElemSegment::Mode::passive;
          }
          // Only flags 0 and 4 carry no type or kind byte; the segment then keeps its default
          // type.
          if (passive_or_decl || explicit_table) {
            if (exprs) {
              e.type = read_reftype(s);
            } else if (s.u8() != 0x00) {
              malformed("malformed element kind");
            }
          }
          uint32_t count = s.u32();
          for (uint32_t k = 0; k < count; ++k) {
            if (exprs) {
              e.items.push_back(read_const_expr(s));
            } else {
              // A plain function index is wrapped as a ref_func expression, so both encodings end
              // up as the same kind of item.
              ConstExpr c;
              c.kind = ConstExpr::Kind::ref_func;
              c.type = ValType::funcref;
              c.bits = s.u32();
              e.items.push_back(c);
            }
          }
          m.elems.push_back(std::move(e));
        }
        break;
      }
      case 10: {
        saw_code = true;
        uint32_t n = s.u32();
        if (n != func_decls.size()) malformed("function and code section have inconsistent lengths");
        for (uint32_t i = 0; i < n; ++i) {
          uint32_t size = s.u32();
          if (size > s.left()) malformed("unexpected end of section or function");
          Reader b = s.part(size);
          Code c;
          uint32_t groups = b.u32();
          // Kept in 64 bits so the limit cannot be passed by wrapping: 50000 followed by a group
          // of 4294967295 would come to 49999 in 32 bits.
          uint64_t total = 0;
          for (uint32_t g = 0; g < groups; ++g) {
            uint32_t count = b.u32();
            total += count;
            if (total > max_locals) malformed("too many locals");
            ValType t = read_valtype(b);
            // Empty groups are dropped, but their type byte has still been read and checked.
            if (count) c.locals.emplace_back(count, t);
          }
          // Only the bounds of the instructions are kept, not a copy, so the module's bytes must
          // stay in place while the bodies are in use.
          c.body = b.pos();
          c.body_end = b.end();
          m.codes.push_back(std::move(c));
        }
        break;
      }
      case 11: {
        uint32_t n = s.u32();
        // The data count section ranks before this one, so its value is already known if the
        // module has it.
        if (m.data_count && *m.data_count != n) malformed("data count and data section have inconsistent lengths");
        for (uint32_t i = 0; i < n; ++i) {
          DataSegment d;
          uint32_t flags = s.u32();
          if (flags > 2) malformed("malformed data segment kind");
          // Flag 1 is passive and has neither memory index nor offset; flag 0 leaves the memory at
          // its default, and flag 2 names it.
          if (flags != 1) {
            d.active = true;
            if (flags == 2) d.memory = s.u32();
            d.offset = read_const_expr(s);
          }
          d.size = s.u32();
          d.bytes = s.bytes(d.size);
          m.datas.push_back(d);
        }
        break;
      }
      case 12:
        m.data_count = s.u32();
        break;
      case 13:
        m.tags = read_tag_section(s);
        break;
    }
    // A known section must be used up exactly; bytes left after its last entry are an error.
    if (!s.done()) malformed("section size mismatch");
  }
  if (!saw_code && !func_decls.empty()) malformed("function and code section have inconsistent lengths");
  // Catches a nonzero data count in a module with no data section, where the check in that section
  // never runs.
  if (m.data_count && m.datas.size() != *m.data_count) malformed("data count and data section have inconsistent lengths");
  for (uint32_t t : func_decls) {
    if (t >= m.types.size()) invalid("unknown type");
    m.funcs.push_back(t);
  }
  (void)max_pages;
}

}  // namespace wasm::detail
