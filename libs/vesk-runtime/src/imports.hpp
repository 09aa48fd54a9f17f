// The host side of the vesk ABI: the one table of imports a vesk may ask
// for, how a module's imports are linked against it, how numbers and texts
// cross from the guest, and the admission check before a vesk runs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/bundle.hpp"
#include "vesk/manifest.hpp"
#include "wasm/wasm.hpp"

namespace vesk {

struct HostState;

// An import body: the host state and the arguments as 64-bit floats (as
// many as the row's parameters); a number, or the text of a trap that ends
// the guest's call (only `abort` traps).
using HostFn = std::expected<double, std::string> (*)(HostState& host, std::span<const double> args);

struct HostImport {
  std::string_view module;
  std::string_view name;
  uint8_t params = 0;
  bool answers = false;
  VeskCapability capability = VeskCapability::Unknown;  // Unknown: none
  double refused_answer = 0;  // without the capability
  HostFn body = nullptr;
};

// The 49 rows, in order.
std::span<const HostImport> host_import_table();

// A linker with every import of `module` defined with the guest's own
// declared type, or the refusal of the first import that fails.
[[nodiscard]] std::expected<wasm::Linker, std::string> link_host_imports(const wasm::Engine& engine,
                                                                       const wasm::Module& module,
                                                                       std::span<const HostImport> table);

// Nothing when the vesk may run, else why not.
std::optional<std::string> admit_vesk(const PreparedVesk& vesk);

struct TextRefused {};
// A text argument out of guest memory: bounds, cap and byte-order mark
// handled, decoded lossily and copied out.
[[nodiscard]] std::expected<std::string, TextRefused> read_guest_text(const std::optional<wasm::Memory>& memory, double ptr,
                                                                     double len, uint64_t cap);

std::string value_type_name(wasm::ValType type);
int32_t to_int32(double x);
uint32_t to_uint32(double x);

}  // namespace vesk
