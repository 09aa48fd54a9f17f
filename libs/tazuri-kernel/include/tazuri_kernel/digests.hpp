// SHA-256, Base64 and the stable IPv6 address of a program.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tazuri_kernel {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view text);

// Standard Base64 (RFC 4648) padded with "=", no line breaks.
std::string base64_text(std::span<const std::uint8_t> bytes);

// fd + the project's 40-bit global ID + subnet 0 + the first 8 bytes of
// SHA-256 of the name: the same name always gives the same address.
std::array<std::uint8_t, 16> program_address(std::string_view name);

}  // namespace tazuri_kernel
