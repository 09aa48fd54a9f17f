// The OSC 7 scan over the output pump's chunks.
#include "shell/cwd_report.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

namespace tolvane {
namespace {

// Pulls the shell's current folder out of raw terminal output that arrives in arbitrary pieces.
// The scan joins the carried tail to the new chunk, cuts out each terminated report and passes its
// payload to the parser, which drops the host and decodes the path. The caller must keep one tail
// per stream and pass it back with the next chunk, in order.
constexpr std::string_view kIntroducer = "\x1b]7;";
constexpr std::size_t kShortRestCarry = 64;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> cwd_from_report(std::string_view payload) {
  if (!::base::is_valid_utf8(payload)) return std::nullopt;
  std::string_view trimmed = ::base::trim_white_space(payload);
  if (::base::utf8_length(trimmed) < 7 || !trimmed.starts_with("file://")) return std::nullopt;
  auto slash = trimmed.find('/', 7);
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view path = trimmed.substr(slash);
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // A malformed or cut-off escape stays as literal text; "%20" becomes 2 * 16 + 0 = 32, a space.
    if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2])));
      i += 2;
    } else {
      bytes.push_back(path[i]);
    }
  }
  // Decoded escapes can form invalid UTF-8 even though the payload passed the check above.
  return ::base::utf8_lossy(bytes);
}

std::optional<std::string> scan_cwd_reports(std::string& tail, std::string_view chunk) {
  // Only a carried tail needs joining with the chunk; the usual case scans
  // the chunk where it lies.
  std::string buffer;
  std::string_view all = chunk;
  if (!tail.empty()) {
    buffer = std::move(tail);
    buffer.append(chunk);
    all = buffer;
  }
  // A moved-from string has no guaranteed content, and the branches below may leave the tail
  // unassigned.
  tail.clear();

  std::optional<std::string> found;
  std::size_t rest_from = 0;
  std::size_t open_at = std::string_view::npos;
  std::size_t i = 0;
  while (i + kIntroducer.size() <= all.size()) {
    std::size_t at = all.find(kIntroducer, i);
    if (at == std::string_view::npos) break;
    std::size_t start = at + kIntroducer.size();
    std::size_t end = std::string_view::npos;
    std::size_t after = 0;
    for (std::size_t j = start; j < all.size(); ++j) {
      if (all[j] == '\x07') {
        end = j;
        after = j + 1;
        break;
      }
      // An ESC as the last byte is no end yet; the report stays open and is carried until the
      // backslash arrives.
      if (all[j] == '\x1b' && j + 1 < all.size() && all[j + 1] == '\\') {
        end = j;
        after = j + 2;
        break;
      }
    }
    if (end == std::string_view::npos) {
      open_at = at;
      break;
    }
    // A rejected payload leaves an earlier valid folder in place.
    if (auto folder = cwd_from_report(all.substr(start, end - start))) found = std::move(folder);
    rest_from = after;
    i = after;
  }

  if (open_at != std::string_view::npos) {
    if (all.size() - open_at <= kCwdReportCarryLimit) tail.assign(all.substr(open_at));
  } else if (all.size() - rest_from < kShortRestCarry) {
    // Starting after the last finished report keeps it from being returned again with the next
    // chunk.
    tail.assign(all.substr(rest_from));
  } else {
    // A long rest is not carried, but an introducer cut at the very end of
    // the chunk is, so the report it starts is not lost.
    for (std::size_t keep = kIntroducer.size() - 1; keep > 0; --keep)
      if (all.ends_with(kIntroducer.substr(0, keep))) {
        tail.assign(all.substr(all.size() - keep));
        break;
      }
  }
  return found;
}

}  // namespace tolvane
