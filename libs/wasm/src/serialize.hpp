// Compiled modules as bytes: the engine fingerprint that says which
// engines may load them, and the reader and writer of the pre-decoded form.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "module.hpp"

namespace wasm::detail {

// The text behind `Engine::fingerprint`.
std::string engine_fingerprint(const Config& config);
uint64_t fnv1a64(std::string_view text);

// The module's fields, without header or digest; the function bodies go
// along when the module makes machine code, or when `with_bodies`.
std::vector<uint8_t> write_module_body(const ModuleData& module, bool with_bodies = false);
// Reads what `write_module_body` wrote: every read is bounds-checked and
// every index the instance follows is checked against its table, so any
// bytes at all give an error or a consistent module, never a crash. The
// translated code itself is taken as written: only the digest of the
// serialised form vouches for it.
Result<std::shared_ptr<ModuleData>> read_module_body(std::span<const uint8_t> body);

}  // namespace wasm::detail
