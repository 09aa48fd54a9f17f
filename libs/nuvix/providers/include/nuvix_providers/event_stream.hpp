// The binary event-stream framing of AWS streaming replies: each message is
// a prelude (total length, headers length, CRC-32 of those eight bytes),
// typed headers, a payload and a CRC-32 of everything before it. The reader
// takes a body in any pieces and gives whole, checked messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvix_providers {

// A message larger than this is refused: the service's own limit is 16 MiB
// of payload and 128 KiB of headers, and a body that claims more is broken
// or hostile and must not make us hold it.
inline constexpr std::size_t max_event_frame_bytes = 16 * 1024 * 1024 + 128 * 1024 + 16;

struct EventStreamMessage {
  // String and byte-array headers with their values; headers of the other
  // types are checked for size and skipped.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload;

  const std::string* header(std::string_view name) const;
};

class EventStreamReader {
public:
  // Appends every message completed by `bytes`. A broken frame (a CRC that
  // does not match, a length out of range, a malformed header) returns its
  // description; the reader must not be fed again after that.
  [[nodiscard]] std::optional<std::string> feed(std::string_view bytes, std::vector<EventStreamMessage>& out);

  // True while part of a message has been read but not all of it.
  bool mid_frame() const { return !buffer_.empty(); }

private:
  std::string buffer_;
};

// One message in the wire form, with string headers (type 7) in the order
// given. For tests, fakes and benchmarks.
std::string event_stream_frame(const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string_view payload);

}  // namespace nuvix_providers
