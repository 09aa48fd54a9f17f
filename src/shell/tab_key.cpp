// Random tab keys from the system's random source.
#include "shell/tab_key.hpp"

#include <base/hex.hpp>

#include <array>
#include <cstdint>
#include <random>

namespace tolvane {

std::string new_tab_key() {
  // random_device reads the kernel's random source; the key only has to
  // be unique, not secret.
  thread_local std::random_device source;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t word = source();
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10
  return base::hex_lower(bytes);
}

}  // namespace tolvane
