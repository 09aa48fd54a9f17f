// Helpers the file-system operations share: store keys, disk calls with
// their failures mapped, the capped reads of untrusted values, decimal
// numbers and lines of disk text.
#pragma once

#include <cassert>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tazuri_kernel/vfs.hpp>

namespace tazuri_kernel::vfs_detail {

inline void assert_owner([[maybe_unused]] const Vfs& vfs) {
  assert(vfs.owner_thread == std::this_thread::get_id() && "a Vfs is used only on the thread that opened it");
}

inline std::string record_key(std::uint64_t n) { return "i:" + std::to_string(n); }
inline std::string listing_key(std::uint64_t n) { return "d:" + std::to_string(n); }
inline std::string block_key(std::uint64_t n, std::uint64_t k) { return "b:" + std::to_string(n) + ":" + std::to_string(k); }
inline std::uint64_t block_count(std::uint64_t size) { return size / block_size + (size % block_size != 0 ? 1 : 0); }

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// get, with a read failure mapped to its FsError.
FsValue<std::optional<Bytes>> disk_get(Vfs& vfs, std::string_view key);
// get of a value the guest may have written, refused above `cap` bytes.
FsValue<std::optional<Bytes>> disk_get_capped(Vfs& vfs, std::string_view key, std::size_t cap);
FsResult disk_set(Vfs& vfs, std::string_view key, std::span<const std::uint8_t> value);
FsResult disk_remove(Vfs& vfs, std::string_view key);

// Digits only after one optional "+", at least one, within 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text);
// Lossy text split at line feeds, one carriage return dropped per line.
std::vector<std::string> disk_lines(std::span<const std::uint8_t> value);

// The path components of base and path joined.
std::vector<std::string> joined_components(std::string_view base, std::string_view path);

FsError path_error(FsErrorKind kind, std::string_view path);

// Reads a record's content through the caches (lookup, then content).
FsValue<Bytes> read_path_content(Vfs& vfs, std::string_view joined, std::uint64_t node);

}  // namespace tazuri_kernel::vfs_detail
