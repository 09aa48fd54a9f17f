// Event-stream frames: reading with both checksums, and writing for tests.
#include "nuvix_providers/event_stream.hpp"

#include <zlib.h>

namespace nuvix_providers {
namespace {

// Total length, headers length and the CRC of those two, four bytes each.
constexpr std::size_t prelude_bytes = 12;
constexpr std::size_t overhead_bytes = 16;  // prelude and the message CRC

// Big-endian; the caller makes sure four bytes exist at `at`. Going through uint8_t stops a signed
// char such as 0xFF from spreading its sign bit. Bytes 00 00 01 02 give 258.
std::uint32_t read_u32(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

void put_u32(std::string& out, std::uint32_t v) {
  out += char(v >> 24);
  out += char(v >> 16);
  out += char(v >> 8);
  out += char(v);
}

std::uint32_t crc(std::string_view b) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
}

// Fixed value sizes of the header types that carry no length of their own.
std::optional<std::size_t> fixed_size(std::uint8_t type) {
  switch (type) {
    case 0: case 1: return 0;   // true, false
    case 2: return 1;           // byte
    case 3: return 2;           // short
    case 4: return 4;           // integer
    case 5: case 8: return 8;   // long, timestamp
    case 9: return 16;          // uuid
    default: return std::nullopt;
  }
}

// Each header is a name length byte, the name, a type byte and the value. Returns an error text,
// or nullopt when the block was used up exactly. Only types 6 and 7 are stored; values of the
// other known types are skipped by size.
std::optional<std::string> read_headers(std::string_view h, EventStreamMessage& message) {
  std::size_t at = 0;
  while (at < h.size()) {
    const std::size_t name_len = std::uint8_t(h[at++]);
    // The extra 1 is the type byte, which must also lie inside the block.
    if (name_len == 0 || at + name_len + 1 > h.size()) return "malformed event-stream header";
    std::string name(h.substr(at, name_len));
    at += name_len;
    const std::uint8_t type = std::uint8_t(h[at++]);
    if (type == 6 || type == 7) {
      if (at + 2 > h.size()) return "malformed event-stream header";
      const std::size_t len = (std::size_t(std::uint8_t(h[at])) << 8) | std::uint8_t(h[at + 1]);
      at += 2;
      if (at + len > h.size()) return "malformed event-stream header";
      message.headers.emplace_back(std::move(name), std::string(h.substr(at, len)));
      at += len;
      continue;
    }
    const auto size = fixed_size(type);
    if (!size || at + *size > h.size()) return "malformed event-stream header";
    at += *size;
  }
  return std::nullopt;
}

}  // namespace

// The first match wins for a repeated name. The pointer refers into `headers` and lasts only until
// that list changes.
const std::string* EventStreamMessage::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

// Accepts bytes cut at any point and appends each complete frame to `out`. An incomplete tail
// stays buffered for the next call. Messages decoded before an error remain in `out`, while the
// rest of the buffer is dropped, since the next frame boundary is no longer known.
std::optional<std::string> EventStreamReader::feed(std::string_view bytes, std::vector<EventStreamMessage>& out) {
  buffer_.append(bytes);
  std::size_t at = 0;
  std::optional<std::string> error;
  while (buffer_.size() - at >= prelude_bytes) {
    const std::string_view frame(buffer_.data() + at, buffer_.size() - at);
    const std::uint32_t total = read_u32(frame, 0);
    const std::uint32_t headers_len = read_u32(frame, 4);
    // Checked before the lengths are used, so a corrupt length cannot make the reader wait for
    // bytes that never come.
    if (read_u32(frame, 8) != crc(frame.substr(0, 8))) {
      error = "event-stream prelude checksum mismatch";
      break;
    }
    // The lower bound comes first so that the subtraction cannot wrap.
    if (total < overhead_bytes || total > max_event_frame_bytes || headers_len > total - overhead_bytes) {
      error = "event-stream frame length " + std::to_string(total) + " out of range";
      break;
    }
    if (frame.size() < total) break;
    if (read_u32(frame, total - 4) != crc(frame.substr(0, total - 4))) {
      error = "event-stream message checksum mismatch";
      break;
    }
    EventStreamMessage message;
    if (auto bad = read_headers(frame.substr(prelude_bytes, headers_len), message)) {
      error = std::move(bad);
      break;
    }
    // With total 66 and 20 header bytes, the payload starts at 32 and is 66 - 16 - 20 = 30 bytes
    // long; the last four bytes are the CRC over the first 62.
    message.payload.assign(frame.substr(prelude_bytes + headers_len, total - overhead_bytes - headers_len));
    out.push_back(std::move(message));
    at += total;
  }
  buffer_.erase(0, at);
  if (error) buffer_.clear();
  return error;
}

// Writes each header as type 7. A name must be 1 to 255 bytes and a value at most 65535, as their
// lengths take one and two bytes.
std::string event_stream_frame(const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string_view payload) {
  std::string h;
  for (const auto& [name, value] : headers) {
    h += char(name.size());
    h += name;
    h += char(7);
    h += char(value.size() >> 8);
    h += char(value.size());
    h += value;
  }
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(h.size() + payload.size() + overhead_bytes));
  put_u32(out, static_cast<std::uint32_t>(h.size()));
  // The CRC is computed before anything is appended, so it covers just the two lengths; the last
  // one likewise covers all that precedes it.
  put_u32(out, crc(out));
  out += h;
  out += payload;
  put_u32(out, crc(out));
  return out;
}

}  // namespace nuvix_providers
