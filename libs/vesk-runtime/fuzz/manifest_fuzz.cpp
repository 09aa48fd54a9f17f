// Arbitrary bytes as a vesk.json: reading either gives a record or one
// error, never a crash or a hang, whatever the nesting; a record read goes
// through every rule, and reading is a pure function of the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "abi.hpp"
#include "vesk/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = vesk::read_manifest(text);
  auto again = vesk::read_manifest(text);
  if (manifest.has_value() != again.has_value()) __builtin_trap();
  if (!manifest) {
    if (manifest.error().message != again.error().message) __builtin_trap();
    return 0;
  }
  auto problems = vesk::validate_manifest(*manifest);
  if (problems != vesk::validate_manifest(*again)) __builtin_trap();
  (void)vesk::manifest_capabilities(*manifest);
  (void)vesk::declares_server_logic(*manifest);
  auto size_of = vesk::manifest_canvas_size(*manifest);
  if (size_of.width < 1 || size_of.width > 4096 || size_of.height < 1 || size_of.height > 4096) __builtin_trap();
  (void)vesk::parse_abi_version(manifest->abi_version);
  return 0;
}
