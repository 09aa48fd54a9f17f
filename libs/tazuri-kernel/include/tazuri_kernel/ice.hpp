// Ice traps: path globs on the machine disk whose reading by an identity is
// recorded (who read what), never refused.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <tazuri_kernel/disk_kv.hpp>
#include <tazuri_kernel/glob.hpp>

namespace tazuri_kernel {

struct Vfs;

inline constexpr std::size_t max_ice_lines = 256;
// The trap list is read only to its 256th line and the log holds 256 lines
// of at most 160 + 1,024 characters; larger values are damage.
inline constexpr std::size_t ice_traps_value_cap = 1024 * 1024;
inline constexpr std::size_t ice_tripped_value_cap = 2 * 1024 * 1024;

std::vector<Glob> load_ice_traps(DiskKv& disk);
std::shared_ptr<const std::vector<Glob>> ice_traps_cached(std::shared_ptr<const std::vector<Glob>>& cache, DiskKv& disk);
void ice_check_read(Vfs& vfs, std::string_view path);
void record_ice_trip(DiskKv& disk, std::string_view name, std::string_view path);

}  // namespace tazuri_kernel
