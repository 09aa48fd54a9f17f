// SHA-256 (FIPS 180-4) over one buffer, for digests that guard stored data
// against truncation and alteration. Not a keyed hash: anyone can compute
// a matching digest for altered data.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);

// Which block routine runs: `sha256` takes the CPU's SHA instructions when
// it has them, else the portable rounds. Named here for the tests, which
// hold both to the same answers, and the benchmark.
enum class Sha256Kernel { portable, cpu };
bool sha256_cpu_available();
// `cpu` without the instructions falls back to the portable rounds.
Sha256Digest sha256_with(Sha256Kernel kernel, std::span<const std::uint8_t> data);

}  // namespace base
