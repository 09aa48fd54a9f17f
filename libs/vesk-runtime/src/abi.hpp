// The guest side of the vesk ABI: the ABI version a manifest names, the
// exports a module may offer with the shapes they must have, and how a
// failed call into one of them is told.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/engine.hpp"
#include "wasm/wasm.hpp"

namespace vesk {

struct HostState;
struct HostImport;

// The number after the last "/" of `text` (the whole text without one),
// trimmed, with an optional sign; nothing when that is no 32-bit integer.
std::optional<int32_t> parse_abi_version(std::string_view text);

enum class VeskExport : uint8_t {
  OaAlloc = 0,
  OaInit = 1,
  OaFrame = 2,
  OaPointer = 3,
  OaKey = 4,
  OaWheel = 5,
  OaResize = 6,
  OaEvent = 7,
  OaSnapshot = 8,
  OaRestore = 9,
};

struct ExportShape {
  std::string_view name;
  uint32_t params;
  bool answer_required;
  std::string_view work_phrase;
  std::string_view time_phrase;
};
const ExportShape& export_shape(VeskExport index);

struct BoundExport {
  VeskExport index;
  wasm::FuncType type;
};

struct BoundExports {
  wasm::InstancePre pre;             // the module with its host imports resolved
  std::vector<BoundExport> exports;  // in the module's export order
  EngineKind kind = EngineKind::Main;
};

enum class CallFaultKind : uint8_t { Work = 0, Time = 1, Memory = 2, Crash = 3, Start = 4 };

struct CallFault {
  std::string message;
  CallFaultKind kind = CallFaultKind::Crash;
  std::optional<VeskExport> export_index;
};

// Links the host imports, checks the exports in the module's order (the
// first fault is the answer) and pre-links the module.
[[nodiscard]] std::expected<BoundExports, std::string> bind_exports(EngineKind kind, const CompiledModule& module,
                                                                  std::span<const HostImport> table);
[[nodiscard]] std::expected<BoundExports, std::string> bind_exports(EngineKind kind, const CompiledModule& module);

// Why a call of `index` failed, in the vesk's own words.
CallFault classify_call_failure(const HostState& host, const wasm::Error& error, VeskExport index);

}  // namespace vesk

namespace vesk {
struct PreparedVesk;
// Compiles the prepared vesk's module (through the caches, folder from the
// configuration) and binds it.
[[nodiscard]] std::expected<std::shared_ptr<const BoundExports>, std::string> load_bundle_module(EngineKind kind,
                                                                                                const PreparedVesk& vesk);
}  // namespace vesk
