// The record of loaded files: storing a read file within the caps,
// dropping entries whose file changed, and the text a turn's context shows.
#include "daemon/loaded_files.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

namespace tolvane::daemon {

namespace fs = std::filesystem;

// Keeps file texts in a map under one mutex, which each of the three functions holds for its whole
// run. Recording clips a text and evicts the oldest entries, and the context text is built from
// what is left. That text doesn't check the disk, so loaded_files_drop_stale has to run first if
// changed files are to be left out.
static_assert(loaded_file_clip_notice.size() == 58);

namespace {

std::string clipped(std::string_view text) {
  if (text.size() <= loaded_file_clip_bytes) return std::string(text);
  // The notice comes on top of the limit, so a clipped text can be up to 58 bytes longer than
  // loaded_file_clip_bytes.
  std::string out(::base::utf8_byte_prefix(text, loaded_file_clip_bytes));
  out += loaded_file_clip_notice;
  return out;
}

}  // namespace

void loaded_files_record(LoadedFiles& loaded, const fs::path& path, std::string_view text,
                         std::optional<fs::file_time_type> modified, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(loaded.mutex);
  LoadedFile entry{path.string(), clipped(text), now, modified, 0};
  // Counts the text as kept, notice included, not the file's size; the byte cap below works on
  // this sum.
  entry.bytes = entry.content.size();
  loaded.files.insert_or_assign(path, std::move(entry));

  std::size_t total = 0;
  for (const auto& [_, file] : loaded.files) total += file.bytes;
  while (loaded.files.size() > loaded_files_most_entries || total > loaded_files_most_bytes) {
    // Strictly earlier only, so that of equal times the first in path
    // order goes.
    auto oldest = loaded.files.begin();
    for (auto it = loaded.files.begin(); it != loaded.files.end(); ++it)
      if (it->second.loaded_at < oldest->second.loaded_at) oldest = it;
    total -= oldest->second.bytes;
    loaded.files.erase(oldest);
  }
}

void loaded_files_drop_stale(LoadedFiles& loaded) {
  std::lock_guard lock(loaded.mutex);
  std::vector<fs::path> stale;
  for (const auto& [path, file] : loaded.files) {
    // Without a recorded time there is nothing to compare, so the entry stays.
    if (!file.modified) continue;
    std::error_code ec;
    const fs::file_time_type now = fs::last_write_time(path, ec);
    // Any difference counts, an earlier time too, and so does a file that can't be queried.
    // Erasing waits until the loop is over, because it would invalidate the iterator in use.
    if (ec || now != *file.modified) stale.push_back(path);
  }
  for (const auto& path : stale) loaded.files.erase(path);
}

std::string loaded_files_text(LoadedFiles& loaded) {
  std::lock_guard lock(loaded.mutex);
  std::size_t size = 0;
  // 10 is the length of "\n=== " and " ===\n" together. A newline added below isn't counted, which
  // costs at most a reallocation.
  for (const auto& [path, file] : loaded.files) size += file.content.size() + path.native().size() + 10;
  std::string out;
  out.reserve(size);
  for (const auto& [path, file] : loaded.files) {
    out += "\n=== ";
    out += path.native();
    out += " ===\n";
    out += file.content;
    if (file.content.empty() || file.content.back() != '\n') out += '\n';
  }
  return out;
}

}  // namespace tolvane::daemon
