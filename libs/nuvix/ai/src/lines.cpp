// Line splitting with a length cap and a UTF-8 check per line.
#include "nuvix_ai/lines.hpp"

#include <base/utf8.hpp>

namespace nuvix_ai {

// Gathers bytes in line_ until a line feed arrives, then checks the whole line and hands it on
// with its line feed still attached. Checking whole lines lets a character be cut between two
// feeds.
std::optional<std::string> LineSplitter::emit(std::vector<std::string>& lines) {
  if (!base::is_valid_utf8(line_)) {
    line_.clear();
    return std::string("stream did not contain valid UTF-8");
  }
  lines.push_back(std::move(line_));
  line_.clear();
  return std::nullopt;
}

std::optional<std::string> LineSplitter::feed(std::string_view bytes, std::vector<std::string>& lines) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::size_t take = lf == std::string_view::npos ? bytes.size() : lf + 1;
    // The extra byte leaves room for the line feed: with a cap of 16, a piece that brings the line
    // to 17 bytes passes and 18 fails.
    if (line_.size() + take > max_line_ + 1) {
      line_.clear();
      return "line longer than " + std::to_string(max_line_) + " bytes";
    }
    line_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (lf != std::string_view::npos)
      if (auto err = emit(lines)) return err;
  }
  return std::nullopt;
}

std::optional<std::string> LineSplitter::finish(std::vector<std::string>& lines) {
  if (line_.empty()) return std::nullopt;
  return emit(lines);
}

}  // namespace nuvix_ai
