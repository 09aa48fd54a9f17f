// Picture decoding for the loader threads: the format recognised from the
// first bytes, the size read from the header alone, then the pixels as
// straight RGBA8 under an allocation allowance derived from that size.
// No function here keeps state between calls; each may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::images {

// The signature table's formats, in its order.
enum class ImageFormat : uint8_t { Png, Jpeg, Gif, WebP, Tiff, Dds, Bmp, Ico, Hdr, Avif, OpenExr, Qoi, Pnm, Farbfeld };

// The format's name as the refusal spells it ("Tiff", "WebP", …).
std::string_view format_name(ImageFormat format);
// The first row of the signature table that the bytes match, if any.
std::optional<ImageFormat> sniff_format(std::span<const uint8_t> bytes);
// The five formats a vesk's picture may be in.
bool format_drawn(ImageFormat format);

struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

struct DecodedPixels {
  std::vector<uint8_t> rgba;  // straight alpha, rows top to bottom, no gaps
  uint32_t width = 0;
  uint32_t height = 0;
};

inline constexpr uint64_t HEADER_ALLOWANCE = 536870912;  // 512 MiB for reading a header
// What decoding the pixels of a picture of this size may allocate.
uint64_t pixel_allowance(PictureSize size);

// The size the picture's header declares (0 × 0 included), or the
// decoder's error text. Never allocates more than `allowance` bytes.
[[nodiscard]] std::expected<PictureSize, std::string> read_picture_size(ImageFormat format, std::span<const uint8_t> bytes,
                                                                      uint64_t allowance);
// The first frame of the picture, which must come out at `expected`; the
// decoder's error text otherwise. The output's bytes are taken from
// `allowance` before any decoding, with everything the decoder allocates.
[[nodiscard]] std::expected<DecodedPixels, std::string> decode_pixels(ImageFormat format, std::span<const uint8_t> bytes,
                                                                    PictureSize expected, uint64_t allowance);

// ------------------------------------------------------------ allowances
// The bytes a decoder on this thread may still allocate. Decoders whose
// allocations can be routed (libpng, stb_image) draw from the allowance
// that is active on their thread; an exhausted allowance reads as an
// allocation failure inside the decoder.
class Allowance {
 public:
  explicit Allowance(uint64_t limit) : limit_(limit) {}
  bool take(uint64_t bytes);
  void give(uint64_t bytes);
  uint64_t used() const { return used_; }
  uint64_t peak() const { return peak_; }
  uint64_t remaining() const { return limit_ - used_; }

 private:
  uint64_t limit_;
  uint64_t used_ = 0;
  uint64_t peak_ = 0;
};

// Makes `allowance` the one this thread's decoder allocations draw from
// for the scope's lifetime.
class ActiveAllowance {
 public:
  explicit ActiveAllowance(Allowance& allowance);
  ~ActiveAllowance();
  ActiveAllowance(const ActiveAllowance&) = delete;
  ActiveAllowance& operator=(const ActiveAllowance&) = delete;

 private:
  Allowance* previous_;
};

void* allowance_malloc(size_t bytes);
void* allowance_realloc(void* block, size_t bytes);
void allowance_free(void* block);

// The most any one allowance held at once, over every thread, since the
// last call: how the tests see that a refused picture was never decoded.
uint64_t take_allowance_peak();

// stb_image's formats (GIF and BMP), in their own file.
[[nodiscard]] std::expected<PictureSize, std::string> stb_picture_size(std::span<const uint8_t> bytes);
[[nodiscard]] std::expected<DecodedPixels, std::string> stb_decode(std::span<const uint8_t> bytes, Allowance& allowance);

}  // namespace vesk::images
