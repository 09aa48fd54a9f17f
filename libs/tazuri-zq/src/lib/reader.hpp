// A cursor over part of an image with the words that name that part in
// messages ("header", "producer record", ...). Every operation advances
// only when it succeeds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tazuri_zq/image.hpp>

namespace tazuri_zq {

class ImageReader {
public:
  ImageReader(std::span<const std::uint8_t> bytes, std::string_view context) : bytes_(bytes), context_(context) {}

  ImageResult<std::uint8_t> take_byte();
  ImageResult<std::uint64_t> take_varint(unsigned width);
  ImageResult<std::span<const std::uint8_t>> take_bytes(std::uint64_t n);
  ImageResult<Digest> take_digest();
  ImageResult<std::string> take_name(std::uint32_t limit);

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

private:
  ImageError ends_early() const;

  std::span<const std::uint8_t> bytes_;
  std::string_view context_;
  std::size_t pos_ = 0;
};

}  // namespace tazuri_zq
