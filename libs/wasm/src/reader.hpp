// Bounds-checked reading of a module's bytes: fixed-size values, LEB128
// integers of every width the format uses, and names.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <base/utf8.hpp>

#include "wasm/wasm.hpp"

namespace wasm::detail {

// Thrown inside decoding and validation only; the public entry points turn
// it into an Error value.
struct CompileError {
  Error::Kind kind;
  std::string message;
};

[[noreturn]] inline void malformed(std::string message) { throw CompileError{Error::Kind::malformed, std::move(message)}; }
[[noreturn]] inline void invalid(std::string message) { throw CompileError{Error::Kind::invalid, std::move(message)}; }
// Refuses a module that uses a proposal the engine's features leave off;
// `what` names it in the plural ("tail calls").
inline void need(bool enabled, const char* what) {
  if (!enabled) invalid(std::string(what) + " are not enabled");
}

class Reader;

// Shared by the decoder and the validator.
ValType read_valtype(Reader& r);
// Refuses the reference types of garbage collection with a clear message.
void refuse_unsupported_type(uint8_t byte);
uint32_t read_tag_type(Reader& r);                   // a tag's attribute and type index
std::vector<uint32_t> read_tag_section(Reader& r);  // the type index of each tag
std::string hex(uint32_t value);                     // at least two lower-case digits

class Reader {
 public:
  // `part`: the bytes of a section or a function body rather than a whole input.
  Reader(const uint8_t* begin, const uint8_t* end, bool part = false)
      : p_(begin), begin_(begin), end_(end), part_(part) {}
  // A reader of a part (a section or a function body) of a larger input.
  Reader part(size_t n) {
    Reader r(p_, p_ + n, true);
    bytes(n);
    return r;
  }

  bool done() const { return p_ >= end_; }
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  const uint8_t* pos() const { return p_; }
  const uint8_t* end() const { return end_; }

  uint8_t u8() {
    if (p_ >= end_) ran_out();
    return *p_++;
  }
  const uint8_t* bytes(size_t n) {
    if (left() < n) ran_out();
    const uint8_t* at = p_;
    p_ += n;
    return at;
  }
  uint32_t u32() { return static_cast<uint32_t>(leb_unsigned(32)); }
  uint64_t u64() { return leb_unsigned(64); }
  int32_t s32() { return static_cast<int32_t>(leb_signed(32)); }
  int64_t s64() { return leb_signed(64); }
  // The 33-bit signed block type index.
  int64_t s33() { return leb_signed(33); }
  uint32_t f32_bits() {
    uint32_t v;
    std::memcpy(&v, bytes(4), 4);
    return v;
  }
  uint64_t f64_bits() {
    uint64_t v;
    std::memcpy(&v, bytes(8), 8);
    return v;
  }
  std::string name() {
    uint32_t n = u32();
    if (left() < n) malformed("unexpected end of section or function");
    const uint8_t* s = bytes(n);
    if (!base::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(s), n)))
      malformed("malformed UTF-8 encoding");
    return std::string(reinterpret_cast<const char*>(s), n);
  }

  [[noreturn]] void fail_end() const { ran_out(); }

 private:
  uint64_t leb_unsigned(unsigned bits) {
    uint64_t result = 0;
    unsigned shift = 0;
    for (;;) {
      if (p_ >= end_) ran_out();
      uint8_t b = *p_++;
      if (shift + 7 >= bits && shift < 64) {
        // Last byte: no continuation and no bits beyond the width.
        unsigned used = bits - shift;
        if (b & 0x80) malformed("integer representation too long");
        if (used < 7 && (b >> used) != 0) malformed("integer too large");
        result |= static_cast<uint64_t>(b) << shift;
        return result;
      }
      result |= static_cast<uint64_t>(b & 0x7F) << shift;
      shift += 7;
      if (!(b & 0x80)) return result;
    }
  }
  int64_t leb_signed(unsigned bits) {
    uint64_t result = 0;
    unsigned shift = 0;
    for (;;) {
      if (p_ >= end_) ran_out();
      uint8_t b = *p_++;
      if (shift + 7 >= bits) {
        unsigned used = bits - shift;  // 1..7 value bits in this byte
        if (b & 0x80) malformed("integer representation too long");
        // The unused high bits must all equal the sign bit.
        int8_t sb = static_cast<int8_t>(b << 1) >> 1;  // sign-extend 7 bits
        int64_t rest = sb >> (used - 1);
        if (rest != 0 && rest != -1) malformed("integer too large");
        result |= static_cast<uint64_t>(b & 0x7F) << shift;
        shift += 7;
        if (shift < 64 && (b & 0x40)) result |= ~uint64_t{0} << shift;
        return static_cast<int64_t>(result);
      }
      result |= static_cast<uint64_t>(b & 0x7F) << shift;
      shift += 7;
      if (!(b & 0x80)) {
        if (shift < 64 && (b & 0x40)) result |= ~uint64_t{0} << shift;
        return static_cast<int64_t>(result);
      }
    }
  }

  [[noreturn]] void ran_out() const {
    malformed(part_ ? "unexpected end of section or function" : "unexpected end");
  }

  const uint8_t* p_;
  const uint8_t* begin_;
  const uint8_t* end_;
  bool part_;
};

}  // namespace wasm::detail
