// Server-sent-events reader: turns the bytes of a reply body, in whatever
// pieces the network delivers them, into events. It knows nothing of the
// providers; each provider stream interprets the event names and data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nuvix_ai/error.hpp"
#include "nuvix_ai/lines.hpp"

namespace nuvix_ai {

struct SseEvent {
  std::string data;
  std::optional<std::string> event;
  std::optional<std::string> id;
  std::optional<std::uint32_t> retry;
  bool operator==(const SseEvent&) const = default;
};

// Pending data beyond this ends the read with an error, for the same reason
// as the line cap.
inline constexpr std::size_t max_event_data_bytes = 16 * 1024 * 1024;

// Push reader. Feed body bytes as they arrive; complete events are appended
// to `out`. A line that is not UTF-8, too long a line or too much pending
// data gives Transport "sse read: ..." and the reader is finished: events
// already appended stay valid.
class SseReader {
public:
  SseReader(std::size_t max_line = max_line_bytes, std::size_t max_data = max_event_data_bytes)
      : lines_(max_line), max_data_(max_data) {}

  [[nodiscard]] std::optional<AiError> feed(std::string_view bytes, std::vector<SseEvent>& out);
  // The end of the body: a last unfinished line, then pending data.
  [[nodiscard]] std::optional<AiError> finish(std::vector<SseEvent>& out);

private:
  [[nodiscard]] std::optional<AiError> take_lines(std::vector<SseEvent>& out);
  [[nodiscard]] std::optional<AiError> line(std::string_view text, std::vector<SseEvent>& out);
  void dispatch(std::vector<SseEvent>& out);

  LineSplitter lines_;
  std::vector<std::string> scratch_;
  std::size_t max_data_;
  std::string data_;
  std::optional<std::string> event_;
  std::optional<std::string> id_;
  std::optional<std::uint32_t> retry_;
  bool failed_ = false;
};

// Reads a whole recorded body; the events, then the error if one ended it.
struct SseParse {
  std::vector<SseEvent> events;
  std::optional<AiError> error;
};
SseParse sse_parse_all(std::string_view body);

}  // namespace nuvix_ai
