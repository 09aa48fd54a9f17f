// The decoded module and its translated code, shared by every instance.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "wasm/wasm.hpp"

namespace wasm::detail {

struct NativeModule;
struct NativeTier;
struct TierSlot;

// Machine code as one compile made it, and as it is saved with a module:
// what made it (the code generator's version and the machine, which must
// match to be used), which functions it holds (1 by defined index) and the
// object itself.
struct NativeImage {
  std::string key;
  std::vector<uint8_t> compiled;
  std::vector<uint8_t> object;
};

// A constant expression as the decoder found it: one producing instruction
// (a constant, global.get, ref.null, ref.func), or an extended expression
// of integer add, sub and mul over constants and globals.
struct ConstExpr {
  enum class Kind : uint8_t { i32, i64, f32, f64, v128, global, ref_null, ref_func } kind = Kind::i32;
  uint64_t bits = 0;   // the constant's bits; the global or function index
  V128Bytes v128{};
  ValType type = ValType::i32;  // the type the expression produces
  // An extended expression's instructions in order (opcode, immediate);
  // empty for one instruction. When it reads no global, kind and bits hold
  // its value, folded by the decoder.
  std::vector<std::pair<uint8_t, uint64_t>> ops;
};

struct Import {
  std::string module;
  std::string name;
  ExternKind kind;
  uint32_t type_index = 0;  // func
  TableType table;
  MemoryType memory;
  GlobalType global;
};

struct GlobalDef {
  GlobalType type;
  ConstExpr init;
};

struct ExportDef {
  std::string name;
  ExternKind kind;
  uint32_t index;
};

struct ElemSegment {
  enum class Mode : uint8_t { passive, active, declarative } mode = Mode::passive;
  ValType type = ValType::funcref;
  uint32_t table = 0;
  ConstExpr offset;
  std::vector<ConstExpr> items;
};

struct DataSegment {
  bool active = false;
  uint32_t memory = 0;
  ConstExpr offset;
  const uint8_t* bytes = nullptr;  // into ModuleData::bytes
  uint32_t size = 0;
};

// One translated instruction. Operands are slots relative to the frame
// base: parameters, then locals, then the operand stack; a v128 takes two.
struct Ins {
  uint16_t op;
  uint16_t x;
  uint32_t a;
  uint32_t b;
  uint32_t c;
  uint64_t imm;
  // Where the dispatch loop runs `op`: filled in once the function's code
  // is complete (translated or loaded), so a dispatch is one indirect jump
  // through the instruction itself. Never serialised: an address of this
  // process only.
  const void* handler = nullptr;
};

struct Code {
  std::vector<std::pair<uint32_t, ValType>> locals;  // declared locals (count, type), after the parameters
  // Expression bytes, up to and including the final end; null in a module
  // loaded by an engine that never makes machine code, whose saved form
  // leaves them behind.
  const uint8_t* body = nullptr;
  const uint8_t* body_end = nullptr;
  // Filled by translation:
  std::vector<Ins> ins;
  std::vector<V128Bytes> v128_consts;
  uint32_t param_slots = 0;
  uint32_t local_slots = 0;      // parameters and locals
  uint32_t max_slots = 0;        // locals and the deepest operand stack
  uint32_t result_slots = 0;
};

// Of `bytes`, only what data segments point at is kept by serialised
// modules: nothing past validation may read the rest.
// Every field here, and in the structs it holds, is written by
// serialize.cpp (its `fields` lists); a new field needs one line there, or
// serialised modules lose it. A size check there fails the build until then.
struct ModuleData {
  std::vector<uint8_t> bytes;
  std::vector<FuncType> types;
  std::vector<uint32_t> type_ids;  // each type's number in type_registry
  std::vector<Import> imports;
  std::vector<uint32_t> funcs;     // type index of every function, imports first
  std::vector<TableType> tables;   // imports first
  std::vector<MemoryType> memories;
  std::vector<GlobalType> globals; // imports first
  std::vector<GlobalDef> global_defs;
  std::vector<ExportDef> exports;
  std::optional<uint32_t> start;
  std::vector<ElemSegment> elems;
  std::vector<DataSegment> datas;
  std::optional<uint32_t> data_count;
  std::vector<Code> codes;         // defined functions only
  std::vector<uint32_t> tags;      // type index of every defined exception tag
  uint32_t imported_funcs = 0, imported_tables = 0, imported_memories = 0, imported_globals = 0;
  std::vector<bool> declared_refs; // functions a ref.func may name
  std::unordered_map<uint32_t, std::string> func_names;
  // The registry of the engine that numbered the types (type_ids): a store
  // of another engine runs the module only once its types are numbered
  // there (instantiate does that).
  std::shared_ptr<const TypeRegistry> type_registry;
  // The functions compiled to machine code for this process, when the
  // engine compiles them; serialised as the objects it was linked from.
  std::shared_ptr<const NativeModule> native;
  // Machine code read with a serialised module, one image per compile
  // that made it (a module compiled whole in groups has several), until
  // the engine takes it.
  std::shared_ptr<std::vector<NativeImage>> native_images;
  // Tiered engines: the calls counted so far and the machine code once
  // the background compile has made it.
  std::shared_ptr<NativeTier> tier;
};

// Exception tags travel in import and export lists with this kind; the
// embedding surface hands them on from one instance's exports to another's
// imports but offers no way to make one on the host.
constexpr ExternKind tag_kind = static_cast<ExternKind>(4);
// The reference to a caught exception, a value type of the code only.
constexpr uint8_t exnref_byte = 0x69;
constexpr ValType exnref = static_cast<ValType>(exnref_byte);

// The type index of every tag of a module, imports first.
std::vector<uint32_t> module_tags(const ModuleData& module);

void decode(ModuleData& module);      // structure; throws CompileError (types not yet numbered)
void validate(ModuleData& module, const Config& config);  // types, and translates each body

}  // namespace wasm::detail
