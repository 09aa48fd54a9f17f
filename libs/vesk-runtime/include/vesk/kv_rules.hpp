// The rules every keeper of a vesk's key-value data applies: the runtime
// to its own copy, the host to the stores on disk.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk {

inline constexpr uint64_t kv_value_cap = 262144;   // 256 KiB
inline constexpr uint64_t kv_total_cap = 4194304;  // 4 MiB of keys and values
inline constexpr uint64_t kv_key_units_cap = 256;  // UTF-16 code units

enum class KvKeyProblem : uint8_t { None, LineBreak, TooLong };
// A line feed anywhere first; then more than 256 bytes that are more than
// 256 UTF-16 code units (characters beyond the BMP count 2).
KvKeyProblem kv_key_problem(std::string_view key);

}  // namespace vesk
