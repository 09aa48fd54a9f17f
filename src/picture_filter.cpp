// The picture side channel filter.
#include "picture_filter.hpp"

namespace tolvane {

std::optional<std::vector<std::uint8_t>> decode_raw_picture(std::span<const std::uint8_t> data,
                                                            std::uint32_t width, std::uint32_t height,
                                                            const std::vector<std::uint8_t>*) {
  // Four bytes per pixel and no slack: 2 by 3 needs exactly 24 bytes. The cast comes first so that
  // the product is formed in size_t; 65536 by 65536 would wrap to 0 in 32 bits.
  if (data.size() != static_cast<std::size_t>(width) * height * 4) return std::nullopt;
  return std::vector<std::uint8_t>(data.begin(), data.end());
}

void filter_pictures(PictureChannel&, std::string_view chunk, std::string& out, std::vector<PictureEvent>&) {
  out.append(chunk);
}

void apply_picture_events(PictureChannel&, std::vector<PictureEvent>&) {}

}  // namespace tolvane
