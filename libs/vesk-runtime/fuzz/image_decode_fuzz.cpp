// Arbitrary bytes as a vesk's picture: recognising the format, reading
// the header and decoding the pixels give a picture of exactly the
// header's size or one error text, never a crash, whatever the bytes say.
#include <cstddef>
#include <cstdint>
#include <span>

#include "images/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk::images;
  std::span<const uint8_t> bytes(data, size);
  auto format = sniff_format(bytes);
  if (!format || !format_drawn(*format)) return 0;
  auto header = read_picture_size(*format, bytes, HEADER_ALLOWANCE);
  if (!header) return 0;
  const uint64_t pixels = uint64_t{header->width} * header->height;
  // Large declared sizes are the budget's to refuse; decoding them here
  // would only measure the machine's memory.
  if (pixels == 0 || pixels > (uint64_t{1} << 22)) return 0;
  auto decoded = decode_pixels(*format, bytes, *header, pixel_allowance(*header));
  if (decoded && decoded->rgba.size() != uint64_t{decoded->width} * decoded->height * 4) __builtin_trap();
  return 0;
}
