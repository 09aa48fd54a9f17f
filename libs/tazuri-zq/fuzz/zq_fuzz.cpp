// Arbitrary bytes as a program image (every section of a readable one is
// read and its source map decoded) and as a source map on its own: no
// crash, no sanitizer report, no allocation a count alone could cause.
#include <cstddef>
#include <cstdint>
#include <span>

#include <tazuri_zq/image.hpp>
#include <tazuri_zq/srcmap.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto image = tazuri_zq::read_image(bytes)) {
    for (std::size_t i = 0; i < image->sections.size(); ++i) (void)tazuri_zq::read_section(*image, i);
    if (auto map = tazuri_zq::read_source_map(*image); map && *map) {
      (void)tazuri_zq::source_position(**map, 0, 0xffffffff);
    }
  }
  if (auto map = tazuri_zq::parse_source_map(bytes)) {
    for (const auto& f : map->functions) {
      if (!f.entries.empty()) (void)tazuri_zq::source_position(*map, f.index, f.entries.back().code_offset);
    }
  }
  return 0;
}
