// SHA-256, for the digest that guards serialised modules against
// truncation and alteration. Kept here so the engine needs no library.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace wasm::detail {

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);

}  // namespace wasm::detail
