// Machine code as the code generator hands it over (a relocatable object)
// made runnable in this process: laid out in memory of its own, its calls
// of the engine's functions bound to this process's addresses. Done here,
// without the code generator, so the process that runs compiled code never
// maps the generator: it compiles in a helper process, or came from a cache.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native_abi.hpp"

namespace wasm::detail {

// Links `object`, whose functions `compiled` (1 by defined index) are named
// "f<index>" (their bodies "b<index>", their forms for indirect calls
// "r<index>" where they have one), and points `out`'s entries, bodies
// and stubs at them; `out.owner`
// keeps the code mapped. On failure returns why (an object for another
// machine, a relocation this does not know, an address out of reach), and
// `out` is left as it was.
std::optional<std::string> link_native(std::span<const uint8_t> object, const std::vector<uint8_t>& compiled,
                                       const Helpers& helpers, const NativeSimdRow* simd,
                                       const void* const* handlers, NativeModule& out);

}  // namespace wasm::detail
