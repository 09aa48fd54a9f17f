// Reading one section on demand: a view for a raw section, an exact-size
// Zstandard decode for a compressed one, and the SHA-256 check either way.
#include <tazuri_zq/image.hpp>

#include <cassert>

#include <zstd.h>

#include <tazuri_zq/detail/text.hpp>

namespace tazuri_zq {

ImageResult<SectionBytes> read_section(const ProgramImage& image, std::size_t index) {
  assert(index < image.sections.size() && "read_section: no such section");
  const SectionEntry& entry = image.sections[index];
  const auto stored = image.bytes.subspan(image.section_offsets[index], entry.stored_size);
  const std::string label = std::string(section_kind_word(entry.kind)) + " section '" + entry.name + "'";

  SectionBytes result = SectionBytes::view(stored);
  if (entry.storage == 1) {
    // Zstandard data holds at least one frame: an empty stored section would
    // "decode" to nothing without complaint, so it is refused here.
    std::vector<std::uint8_t> buffer(entry.size);
    const std::size_t written =
        stored.empty() ? 1 : ZSTD_decompress(buffer.data(), buffer.size(), stored.data(), stored.size());
    if (stored.empty() || ZSTD_isError(written) || written != entry.size) {
      return std::unexpected(ImageError{"the program image is damaged: its " + label + " does not decompress", zq_corrupt});
    }
    result = SectionBytes::owned(std::move(buffer));
  }
  if (detail::sha256(result.bytes()) != entry.digest) {
    return std::unexpected(ImageError{"the program image is damaged: its " + label + " does not match its checksum", zq_corrupt});
  }
  return result;
}

}  // namespace tazuri_zq
