// Scrollback spill files: one zstd-compressed text per terminal tab in the
// data folder's "scrollback" folder, so that a reopened tab shows its last
// lines again. Naming, writing, reading with a size guard, pruning and the
// "earlier" divider that closes a restored text.
#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvane {

// Rendered text kept per tab; the renderer cuts anything longer.
inline constexpr std::size_t kSpillTextLimit = 4'194'304;
// Largest decompressed text a reader accepts: the writer's limit plus 64 KiB
// of slack. A file that decompresses to more was not written by us (or was
// damaged), and decompression stops there instead of running without end.
inline constexpr std::size_t kSpillReadLimit = kSpillTextLimit + 65'536;

// Whether a tab key can name a spill file: 1 to 64 ASCII letters, digits,
// "-" or "_". Anything else could step out of the folder or collide.
bool is_spill_key(std::string_view key);

// "<data>/scrollback/<key>.zst"; none when the key does not qualify or there
// is no data folder.
std::optional<std::filesystem::path> scrollback_path(std::string_view key);

// Compresses `text` (level 3, one frame) and writes it through
// "<key>.zst.tmp" (0600) and a rename, so a crash leaves the old file whole.
// Failures are logged as warnings under "tolvane::scrollback" and leave any
// earlier file in place; nothing is written for a key without a path.
void save_scrollback(std::string_view key, std::string_view text);

// Deletes every "<key>.zst" whose key is not in `keep` and every
// "<key>.zst.tmp" (the temporary name of earlier versions); other files
// stay. Silent when the folder is missing.
void prune_scrollback(std::span<const std::string> keep);

// The text to replay into a reopened tab: the spill's text with everything
// but printable characters, line breaks and colour/attribute sequences
// removed, a reset and line break when it does not end in one, then the
// divider for `saved_at`. None when the key has no file, the file is not
// valid zstd data, it holds nothing, or it decompresses to kSpillReadLimit
// bytes or more (that one with a warning).
std::optional<std::string> load_scrollback(std::string_view key,
                                           const std::optional<std::tm>& saved_at);

// " · Mar 5 14:07" for a local time; empty for none or when formatting fails.
std::string format_saved_time(const std::optional<std::tm>& local);

// The dim "── earlier · Mar 5 14:07 ──" line that separates restored output
// from the new shell's, reset before and after, ending in CR LF.
std::string earlier_divider(const std::optional<std::tm>& local);

// A session's `saved_at` (RFC 3339 with an offset or "Z") as local time;
// none when the text is not such a time.
std::optional<std::tm> local_time_from_rfc3339(std::string_view text);

}  // namespace tolvane
