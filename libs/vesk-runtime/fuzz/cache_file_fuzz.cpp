// Arbitrary bytes as a compiled-module cache file: the loader refuses
// every file whose seal does not hold (which arbitrary bytes never have),
// and a body sealed under the key reads back exactly, while the same file
// with one byte changed is refused.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "cache_file.hpp"

namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-cache-fuzz-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(pattern.data()));
  }();
  return dir;
}

void put(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> key(32, 0x5a);
  const std::string hex(64, 'a');
  const std::filesystem::path file = folder() / "m.cwasm";
  std::vector<uint8_t> input(data, data + size);

  put(file, input);
  auto read = vesk::detail::read_cache_file(file, key, hex);
  if (std::holds_alternative<vesk::detail::CacheFileRead::Body>(read.value)) __builtin_trap();
  if (size < vesk::detail::seal_size && !std::holds_alternative<vesk::detail::CacheFileRead::Short>(read.value)) __builtin_trap();

  std::vector<uint8_t> sealed = vesk::detail::seal_module(key, hex, input);
  put(file, sealed);
  auto back = vesk::detail::read_cache_file(file, key, hex);
  auto* body = std::get_if<vesk::detail::CacheFileRead::Body>(&back.value);
  if (!body || body->bytes != input) __builtin_trap();

  sealed[(size * 2654435761u) % sealed.size()] ^= 0x01;
  put(file, sealed);
  if (!std::holds_alternative<vesk::detail::CacheFileRead::BadSeal>(vesk::detail::read_cache_file(file, key, hex).value))
    __builtin_trap();
  return 0;
}
