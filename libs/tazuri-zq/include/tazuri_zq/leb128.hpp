// The one unsigned LEB128 core under both program-image header readers (the
// image reader's and the kernel's). Each reader turns the outcome into its
// own sentence; the core only decides what went wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tazuri_zq {

enum class LebOutcome : std::uint8_t {
  Ok,
  EndsEarly,    // the bytes ran out inside the number
  TooLarge,     // the number has bits beyond its width
  NotShortest,  // a multi-byte number whose last byte is zero
};

// What happens when the last byte a width allows still says "more follows"
// without carrying bits beyond the width: the image reader calls that too
// large at once; the kernel's reader takes one more byte first, so that a
// number cut there reads as ending early.
enum class LebLastByte : std::uint8_t { RefuseAtOnce, LookOneFurther };

struct LebRead {
  LebOutcome outcome = LebOutcome::Ok;
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes taken, when the outcome is Ok
};

// Reads an unsigned number of `width` bits (32 or 64) at the start of
// `bytes`, accepting only its shortest form.
inline LebRead read_uleb(std::span<const std::uint8_t> bytes, unsigned width,
                         LebLastByte last_byte = LebLastByte::RefuseAtOnce) {
  const std::size_t max_bytes = (width + 6) / 7;
  const unsigned last_bits = width - 7 * static_cast<unsigned>(max_bytes - 1);
  const std::uint8_t last_mask = static_cast<std::uint8_t>((1u << last_bits) - 1);
  LebRead read;
  for (std::size_t i = 0; i < max_bytes; ++i) {
    if (i >= bytes.size()) {
      read.outcome = LebOutcome::EndsEarly;
      return read;
    }
    const std::uint8_t byte = bytes[i];
    if (i + 1 == max_bytes) {
      if ((byte & 0x7f & ~last_mask) != 0) {
        read.outcome = LebOutcome::TooLarge;
        return read;
      }
      if ((byte & 0x80) != 0) {
        if (last_byte == LebLastByte::LookOneFurther && i + 1 >= bytes.size()) {
          read.outcome = LebOutcome::EndsEarly;
        } else {
          read.outcome = LebOutcome::TooLarge;
        }
        return read;
      }
    }
    read.value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      if (i > 0 && byte == 0) {
        read.outcome = LebOutcome::NotShortest;
        return read;
      }
      read.length = i + 1;
      return read;
    }
  }
  read.outcome = LebOutcome::TooLarge;  // unreachable: the last byte returns above
  return read;
}

}  // namespace tazuri_zq
