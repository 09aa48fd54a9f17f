// The exports a vesk module may offer, checked in the module's own order,
// and the words for a call into one of them that failed.
#include "abi.hpp"

#include <fmt/format.h>

#include "imports.hpp"
#include "vm.hpp"

namespace vesk {
namespace {

// Checks a compiled module against the vesk ABI, readies it for instantiation and puts failed
// calls into words. One table serves both ends: bind_exports matches export names against it and
// stores the row number as the VeskExport, and classify_call_failure uses that value to fetch the
// same row's phrases. Rows must therefore stay in the order of the VeskExport values, because both
// directions are plain casts. load_bundle_module runs the whole path of compiling, linking host
// imports, checking exports and pre-linking, and the first step that fails supplies the text.
constexpr ExportShape shapes[] = {
    {"oa_alloc", 1, true, "handling a message", "handling a message"},
    {"oa_init", 4, false, "while starting up", "starting up"},
    {"oa_frame", 1, false, "in one frame", "a frame"},
    {"oa_pointer", 4, false, "handling input", "handling input"},
    {"oa_key", 2, false, "handling input", "handling input"},
    {"oa_wheel", 2, false, "handling input", "handling input"},
    {"oa_resize", 2, false, "while resizing", "a resize"},
    {"oa_event", 5, false, "handling a message", "handling a message"},
    {"oa_snapshot", 0, true, "saving its state", "saving its state"},
    {"oa_restore", 2, false, "restoring its state", "restoring its state"},
};

bool is_number(wasm::ValType t) {
  return t == wasm::ValType::i32 || t == wasm::ValType::i64 || t == wasm::ValType::f32 || t == wasm::ValType::f64;
}

}  // namespace

// The cast has no range check: a new enumerator needs its row at the same position, or this reads
// past the table.
const ExportShape& export_shape(VeskExport index) { return shapes[static_cast<size_t>(index)]; }

std::expected<BoundExports, std::string> bind_exports(EngineKind kind, const CompiledModule& module) {
  return bind_exports(kind, module, host_import_table());
}

std::expected<BoundExports, std::string> bind_exports(EngineKind kind, const CompiledModule& module,
                                                      std::span<const HostImport> table) {
  // Imports are linked before the exports are looked at, so a module with a fault in both is told
  // about the import.
  auto engine = engine_for_kind(kind);
  if (!engine) return std::unexpected(engine.error());
  auto linker = link_host_imports(**engine, *module, table);
  if (!linker) return std::unexpected(linker.error());
  std::vector<BoundExport> exports;
  bool memory_found = false;
  // A name that is neither "memory" nor in the table is passed over without complaint. The
  // functions are optional as well: one that is missing simply has no entry in the result.
  for (const wasm::ExportDesc& e : module->exports()) {
    if (e.name == "memory") {
      if (e.kind != wasm::ExternKind::memory) return std::unexpected(std::string("it exports \"memory\" as something other than a memory"));
      if (e.type.memory.index64) return std::unexpected(std::string("its memory is 64-bit; a vesk's memory is 32-bit"));
      // A shared memory never gets here: the engine refuses one at
      // compilation ("the module doesn't compile: …").
      memory_found = true;
      continue;
    }
    for (size_t i = 0; i < std::size(shapes); ++i) {
      const ExportShape& shape = shapes[i];
      if (e.name != shape.name) continue;
      if (e.kind != wasm::ExternKind::func)
        return std::unexpected(fmt::format("it exports {} as something other than a function", e.name));
      const wasm::FuncType& type = e.type.func;
      // Only the number of parameters is fixed, not which number types they are: oa_key passes
      // with (i32, f64) and fails with three parameters. That is why the module's own signature is
      // stored beside the index below.
      if (type.params.size() != shape.params)
        return std::unexpected(fmt::format("it exports {0} taking {1} parameters; {0} takes {2}", e.name, type.params.size(), shape.params));
      for (wasm::ValType p : type.params)
        if (!is_number(p)) return std::unexpected(fmt::format("it exports {} with a parameter that isn't a number", e.name));
      // A single number is accepted even from an export that needs no answer: oa_frame may return
      // an i32, but not two of them.
      if (type.results.size() > 1 || (type.results.size() == 1 && !is_number(type.results[0])))
        return std::unexpected(fmt::format("it exports {} answering something other than one number", e.name));
      if (shape.answer_required && type.results.empty())
        return std::unexpected(fmt::format("it exports {0} without an answer; {0} answers a number", e.name));
      exports.push_back(BoundExport{static_cast<VeskExport>(i), type});
    }
  }
  // Tested after the loop, so a badly shaped function is reported ahead of a missing memory.
  if (!memory_found) return std::unexpected(std::string("it doesn't export its memory"));
  auto pre = linker->instantiate_pre(*module);
  if (!pre) return std::unexpected(fmt::format("it can't be linked: {}", error_chain_text(pre.error())));
  return BoundExports{std::move(*pre), std::move(exports), kind};
}

// Goes from the host's own knowledge to the engine's: abort text, refused memory, an error without
// a trap, then the trap code. The index only selects the phrases; export_index stays empty in each
// result.
CallFault classify_call_failure(const HostState& host, const wasm::Error& error, VeskExport index) {
  const ExportShape& shape = export_shape(index);
  if (host.abort_text) return CallFault{*host.abort_text, CallFaultKind::Crash, std::nullopt};
  const wasm::Trap* trap = error.trap ? &*error.trap : nullptr;
  // A refused growth doesn't by itself explain the failure. When the deadline or the fuel ended
  // the call, that is the cause told, even with the flag set; any other failure after a refusal is
  // put down to memory.
  const bool deadline_or_fuel =
      trap && (trap->code == wasm::TrapCode::interrupt || trap->code == wasm::TrapCode::out_of_fuel);
  if (host.memory_limiter.memory_refused && !deadline_or_fuel)
    return CallFault{fmt::format("it used more memory than it's allowed ({} MB)", host.memory_limiter.max_bytes / 1048576),
                     CallFaultKind::Memory, std::nullopt};
  if (!trap) return CallFault{fmt::format("it crashed: {}", error_chain_text(error)), CallFaultKind::Crash, std::nullopt};
  // The two phrases fit different sentences. For oa_resize, time gives "a resize took longer than
  // it's allowed" and fuel gives "it did more work while resizing than it's allowed".
  switch (trap->code) {
    case wasm::TrapCode::interrupt:
      return CallFault{fmt::format("{} took longer than it's allowed", shape.time_phrase), CallFaultKind::Time, std::nullopt};
    case wasm::TrapCode::out_of_fuel:
      return CallFault{fmt::format("it did more work {} than it's allowed", shape.work_phrase), CallFaultKind::Work, std::nullopt};
    case wasm::TrapCode::stack_overflow:
      return CallFault{"it recursed too deeply and ran out of stack", CallFaultKind::Crash, std::nullopt};
    case wasm::TrapCode::memory_out_of_bounds:
      return CallFault{"it crashed: it reached outside its own memory", CallFaultKind::Crash, std::nullopt};
    case wasm::TrapCode::integer_divide_by_zero:
      return CallFault{"it crashed: it divided by zero", CallFaultKind::Crash, std::nullopt};
    case wasm::TrapCode::unreachable:
      return CallFault{"it crashed: it reached code that should never run", CallFaultKind::Crash, std::nullopt};
    default: return CallFault{fmt::format("it crashed: {}", trap->message), CallFaultKind::Crash, std::nullopt};
  }
}

}  // namespace vesk

#include "vesk/bundle.hpp"

namespace vesk {

// The same kind goes to both steps, so the module is linked on the kind of engine it was compiled
// for.
std::expected<std::shared_ptr<const BoundExports>, std::string> load_bundle_module(EngineKind kind, const PreparedVesk& vesk) {
  auto module = compile_cached(kind, runtime_setting_text(), *vesk.module);
  if (!module) return std::unexpected(module.error());
  auto bound = bind_exports(kind, *module);
  if (!bound) return std::unexpected(bound.error());
  return std::make_shared<const BoundExports>(std::move(*bound));
}

}  // namespace vesk
