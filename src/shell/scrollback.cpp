// Scrollback spill files: naming, the compressed write through a temporary
// file, the capped read, pruning and the divider of a restored text.
#include "shell/scrollback.hpp"

#include <zstd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include <base/atomic_file.hpp>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "shell/scrollback_filter.hpp"

#include <base/utf8.hpp>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Keeps each tab's scrollback text as a compressed file and brings it back as text ready to
// replay. Saving and loading both get their file from scrollback_path, which refuses a key that
// is_spill_key rejects before the disk is touched. Saving compresses in memory and then replaces
// the file; loading decompresses under a cap, filters the result and ends it with the divider.
// Failed file and zstd operations end in a logged warning, an empty optional or silence, so a
// caller cannot tell a missing file from a damaged one.
const log::Target& logger() {
  static const log::Target target("tolvane::scrollback");
  return target;
}

constexpr int kCompressionLevel = 3;
constexpr std::size_t kCompressBuffer = 32 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

// Lets unique_ptr free the zstd context on each early return.
struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One frame, level 3, no dictionary, no content size in the header (the
// reader never trusts a declared size anyway).
std::optional<std::string> compress(std::string_view text, std::string& error) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) {
    error = "out of memory";
    return std::nullopt;
  }
  for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, kCompressionLevel},
                              std::pair{ZSTD_c_contentSizeFlag, 0}}) {
    const std::size_t rc = ZSTD_CCtx_setParameter(cctx.get(), param, value);
    if (ZSTD_isError(rc)) {
      error = ZSTD_getErrorName(rc);
      return std::nullopt;
    }
  }
  std::string out;
  std::array<char, kCompressBuffer> buffer;
  ZSTD_inBuffer in{text.data(), text.size(), 0};
  // With ZSTD_e_end the return value is a hint of what is still to be flushed, and 0 means the
  // frame is complete. Text that compresses to more than 32 KiB takes several rounds through the
  // same buffer.
  for (;;) {
    ZSTD_outBuffer chunk{buffer.data(), buffer.size(), 0};
    const std::size_t remaining = ZSTD_compressStream2(cctx.get(), &chunk, &in, ZSTD_e_end);
    if (ZSTD_isError(remaining)) {
      error = ZSTD_getErrorName(remaining);
      return std::nullopt;
    }
    out.append(buffer.data(), chunk.pos);
    if (remaining == 0) return out;
  }
}

enum class ReadOutcome { Ok, Missing, Corrupt, TooLarge };

// Streams the file through the decompressor and stops as soon as the output
// passes kSpillReadLimit, so neither a huge file nor a small one that
// expands without end can take more than that much memory.
ReadOutcome read_compressed(const fs::path& path, std::string& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return ReadOutcome::Missing;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return ReadOutcome::Corrupt;

  std::vector<char> input(kReadChunk);
  std::vector<char> output(kReadChunk);
  std::size_t last = 1;  // 0 once a frame ended exactly at the current input
  bool any_input = false;
  // The last read usually comes up short and sets the fail bit, yet its gcount bytes still have to
  // be decoded; the loop ends on the next test.
  while (file) {
    file.read(input.data(), static_cast<std::streamsize>(input.size()));
    const auto got = static_cast<std::size_t>(file.gcount());
    if (got == 0) break;
    any_input = true;
    ZSTD_inBuffer in{input.data(), got, 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer chunk{output.data(), output.size(), 0};
      last = ZSTD_decompressStream(dctx.get(), &chunk, &in);
      if (ZSTD_isError(last)) return ReadOutcome::Corrupt;
      out.append(output.data(), chunk.pos);
      // Tested after each append, so out passes the cap by at most one 64 KiB buffer before
      // reading stops.
      if (out.size() > kSpillReadLimit) return ReadOutcome::TooLarge;
      // The decoder may hold output back while input remains consumed.
      while (chunk.pos == chunk.size && last != 0) {
        // A full output buffer can mean that more is waiting inside the decoder. Empty input draws
        // it out; otherwise the tail would be lost when this was the file's last input.
        chunk = {output.data(), output.size(), 0};
        ZSTD_inBuffer none{nullptr, 0, 0};
        last = ZSTD_decompressStream(dctx.get(), &chunk, &none);
        if (ZSTD_isError(last)) return ReadOutcome::Corrupt;
        out.append(output.data(), chunk.pos);
        if (out.size() > kSpillReadLimit) return ReadOutcome::TooLarge;
      }
    }
  }
  // Reaching the end of the file does not set the bad bit, so this catches real read errors only.
  if (file.bad()) return ReadOutcome::Missing;
  // An empty file, or one that ends inside a frame, is not valid data.
  if (!any_input || last != 0) return ReadOutcome::Corrupt;
  return ReadOutcome::Ok;
}

std::string error_text(int err) { return std::generic_category().message(err); }

}  // namespace

bool is_spill_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  // Neither "." nor "/" is accepted, so a key like "../x" fails on its first character.
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<fs::path> scrollback_path(std::string_view key) {
  if (!is_spill_key(key)) return std::nullopt;
  auto data = data_dir();
  if (!data) return std::nullopt;
  return *data / "scrollback" / (std::string(key) + ".zst");
}

void save_scrollback(std::string_view key, std::string_view text) {
  auto path = scrollback_path(key);
  if (!path) return;
  const fs::path folder = path->parent_path();
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(folder, ec);
  if (ec) {
    logger().warn("scrollback: could not create {}: {}", folder.string(), ec.message());
    return;
  }
  std::string error;
  // Compressed in full before the file is touched, so a failure here leaves the earlier spill as
  // it was.
  auto compressed = compress(text, error);
  if (!compressed) {
    logger().warn("scrollback: could not compress {}: {}", key, error);
    return;
  }

  // Replaced whole and flushed, folder included: a crash right after a
  // save must not leave the tab's output half written or lost.
  if (auto written = base::write_file_atomically(*path, *compressed); !written)
    logger().warn("scrollback: could not write {}: {}", path->string(), error_text(written.error().system_error));
}

void prune_scrollback(std::span<const std::string> keep) {
  auto data = data_dir();
  if (!data) return;
  std::error_code ec;
  fs::directory_iterator it(*data / "scrollback", ec);
  if (ec) return;
  // Paths are gathered first and removed after the walk, because it is unspecified whether a
  // directory iterator notices entries deleted under it.
  std::vector<fs::path> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() < 4 || !::base::is_valid_utf8(name)) continue;
    std::string_view stem;
    bool temporary = false;
    if (name.ends_with(".zst")) {
      stem = std::string_view(name).substr(0, name.size() - 4);
    } else if (name.size() >= 8 && name.ends_with(".zst.tmp")) {
      temporary = true;
    } else {
      continue;
    }
    // The stem must equal a kept key exactly: "a.zst" stays only if keep holds "a". An empty keep
    // therefore removes all the spills found.
    bool kept = false;
    if (!temporary)
      for (const auto& k : keep) kept = kept || k == stem;
    if (!kept) doomed.push_back(it->path());
  }
  for (const auto& path : doomed) fs::remove(path, ec);
}

std::optional<std::string> load_scrollback(std::string_view key,
                                           const std::optional<std::tm>& saved_at) {
  auto path = scrollback_path(key);
  if (!path) return std::nullopt;
  std::string raw;
  switch (read_compressed(*path, raw)) {
    case ReadOutcome::Ok: break;
    case ReadOutcome::Missing:
    case ReadOutcome::Corrupt: return std::nullopt;
    case ReadOutcome::TooLarge:
      logger().warn("scrollback: {} is larger than anything this app writes; ignored",
                    path->string());
      return std::nullopt;
  }
  // Text made up only of dropped sequences filters down to nothing, and then no divider is shown
  // on its own.
  std::string text = filter_restored_output(raw);
  if (text.empty()) return std::nullopt;
  // Without a line break at the end the divider would continue the last line of output. Text that
  // does end in one needs no reset here, since the divider opens with its own.
  if (text.back() != '\n') text += "\x1b[0m\r\n";
  text += earlier_divider(saved_at);
  return text;
}

std::string format_saved_time(const std::optional<std::tm>& local) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (!local) return {};
  // The month indexes kMonths below, so it must be in range before the lookup.
  const std::tm& t = *local;
  if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour < 0 ||
      t.tm_hour > 23 || t.tm_min < 0 || t.tm_min > 59)
    return {};
  // The longest result, with a two-digit day, is 16 bytes and the terminator.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, " \xC2\xB7 %s %d %02d:%02d", kMonths[t.tm_mon].data(),
                t.tm_mday, t.tm_hour, t.tm_min);
  return buffer;
}

std::string earlier_divider(const std::optional<std::tm>& local) {
  // The line bytes are UTF-8 for "──". Without a usable time format_saved_time adds nothing and
  // the line reads "── earlier ──".
  return "\x1b[0m\x1b[2m\xE2\x94\x80\xE2\x94\x80 earlier" + format_saved_time(local) +
         " \xE2\x94\x80\xE2\x94\x80\x1b[0m\r\n";
}

std::optional<std::tm> local_time_from_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  auto digits = [&](std::size_t at, std::size_t n, int& value) {
    if (at + n > s.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      value = value * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // The length test comes before s[4] and the later separators are indexed; || stops at the first
  // failure, so a short text is never read past its end.
  if (!digits(0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(11, 2, hour) || s[13] != ':' || !digits(14, 2, minute) || s[16] != ':' ||
      !digits(17, 2, second))
    return std::nullopt;
  // Second 60 is let through for leap seconds. The day is not checked against its month; timegm
  // carries the excess over, so February 30 becomes a day in early March.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  std::size_t at = 19;
  // A fraction needs at least one digit and is then ignored, as std::tm holds whole seconds.
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return std::nullopt;
  }
  long offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(at + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // "+02:30" gives 9000 seconds and "-02:30" gives -9000; both take up six characters.
    offset = (oh * 3600L + om * 60L) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;

  std::tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  // timegm reads the fields as UTC whatever the local zone, and subtracting the offset gives the
  // real instant: 14:07 at +02:00 becomes 12:07 UTC, which localtime_r then turns into local time.
  const std::time_t when = ::timegm(&utc) - offset;
  std::tm local{};
  if (!::localtime_r(&when, &local)) return std::nullopt;
  return local;
}

}  // namespace tolvane
