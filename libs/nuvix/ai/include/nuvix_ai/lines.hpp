// Splits a reply body that arrives in pieces into lines ending at a line
// feed, each checked to be UTF-8. Shared by the server-sent-events reader
// and the newline-delimited JSON reader of streamed replies.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvix_ai {

// A line longer than this ends the read with an error: a server that never
// sends a line feed must not grow our memory without bound. Real event lines
// of the model services are a few kilobytes at most.
inline constexpr std::size_t max_line_bytes = 4 * 1024 * 1024;

class LineSplitter {
public:
  explicit LineSplitter(std::size_t max_line = max_line_bytes) : max_line_(max_line) {}

  // Appends each complete line (its line feed included) to `lines`. On a
  // line that is too long or not valid UTF-8 it returns the error text and
  // must not be fed again.
  [[nodiscard]] std::optional<std::string> feed(std::string_view bytes, std::vector<std::string>& lines);

  // The end of the body: unfinished bytes form a last line.
  [[nodiscard]] std::optional<std::string> finish(std::vector<std::string>& lines);

private:
  [[nodiscard]] std::optional<std::string> emit(std::vector<std::string>& lines);

  std::size_t max_line_;
  std::string line_;
};

}  // namespace nuvix_ai
