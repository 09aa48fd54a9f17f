// Reading the agent-run store through the machine's file system: listing
// runs, one record, and the events after a seq found by bisection in a log
// that may be large, in pieces of bounded size.
#include <tazuri_kernel/agent_runs.hpp>

#include <algorithm>

#include <tazuri_kernel/vfs.hpp>
#include <tazuri_zq/detail/text.hpp>

namespace tazuri_kernel {

namespace {

// Reads runs from the store, where each run has a folder with a record and an event log. Callers
// list the ids, read one record, ask for the last seq, or fetch the events after a seq. The
// single-run reads first stat the file, and its size then decides whether or where to read. Event
// reading depends on seqs rising through the log, because it bisects by byte offset before it
// scans.
std::string run_path(std::string_view id, std::string_view file) {
  return std::string(agent_runs_folder) + "/" + std::string(id) + "/" + std::string(file);
}

// Resolve, look up and stat the path as every store read does.
FsValue<NodeRecord> stat_path(Vfs& vfs, const std::string& path) {
  // For a chain that does not act for the machine, a failed resolve ends the call before the
  // lookup, so its error is the one the caller gets.
  if (!vfs.chain.acts_for_machine()) {
    if (auto r = vfs_resolve(vfs, "/", path, 0); !r) return std::unexpected(r.error());
  }
  auto n = vfs_lookup(vfs, "/", path);
  if (!n) return std::unexpected(n.error());
  return vfs_node_by_id(vfs, *n);
}

std::string piece_text(const Bytes& b) { return {b.begin(), b.end()}; }

}  // namespace

std::vector<std::string> agent_runs_list(Vfs& vfs) {
  std::vector<std::string> ids;
  auto entries = vfs_read_dir(vfs, "/", agent_runs_folder);
  // A folder that cannot be read gives an empty list, which callers cannot tell from a store with
  // no runs.
  if (!entries) return ids;
  for (const FolderEntry& e : *entries) {
    if (e.kind != NodeKind::Folder || !is_run_id(e.name)) continue;
    ids.push_back(e.name);
    if (ids.size() == max_listed_runs) break;
  }
  return ids;
}

std::expected<AgentRunRecord, std::string> agent_run_read(Vfs& vfs, std::string_view id) {
  const std::string path = run_path(id, "run.json");
  auto record = stat_path(vfs, path);
  if (!record) return std::unexpected(fs_error_text(record.error()));
  // The size is tested before the read, so an oversized file is not loaded.
  if (record->size > max_run_record_bytes) return std::unexpected("it is " + std::to_string(record->size) + " bytes, more than a record ever is");
  auto content = vfs_read_file(vfs, "/", path);
  if (!content) return std::unexpected(fs_error_text(content.error()));
  if (!tazuri_zq::detail::is_utf8(*content)) return std::unexpected(std::string("it is not text"));
  // The id doubles as the folder name, so the record must carry the same id it was asked for by.
  return agent_run_from_json(piece_text(*content), id);
}

// The key must open the line in exactly this form: `{"seq":42,` gives 42, while a space after the
// brace gives nullopt. What follows the digits is not checked.
std::optional<std::uint64_t> event_line_seq(std::string_view line) {
  if (line.size() < 8 || !line.starts_with("{\"seq\":")) return std::nullopt;
  std::size_t end = 7;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  const std::size_t digits = end - 7;
  // Nineteen digits stay below 2^64, so the sum below cannot overflow; twenty digits are refused
  // even where the value would fit.
  if (digits == 0 || digits > 19) return std::nullopt;
  std::uint64_t seq = 0;
  for (std::size_t i = 7; i < end; ++i) seq = seq * 10 + static_cast<std::uint64_t>(line[i] - '0');
  return seq;
}

std::optional<std::uint64_t> agent_run_last_seq(Vfs& vfs, std::string_view id) {
  const std::string path = run_path(id, "events.jsonl");
  auto record = stat_path(vfs, path);
  if (!record) return std::nullopt;
  // One longest line and its newline, or the whole file if that is smaller, so the offset below
  // cannot go under zero.
  const std::uint64_t take = std::min<std::uint64_t>(record->size, max_event_line_bytes + 1);
  auto piece = vfs_read_at(vfs, "/", path, record->size - take, static_cast<std::uint32_t>(take));
  // A log that does not end in a newline has an unfinished last line, and the answer is then
  // nullopt, not the seq before it.
  if (!piece || piece->empty() || piece->back() != '\n') return std::nullopt;
  const std::string text = piece_text(*piece);
  // The search starts before the final newline. In "a\nb\n" it finds index 1, so the last line
  // starts at 2 and is "b".
  const std::size_t before = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
  const std::size_t start = before == std::string::npos ? 0 : before + 1;
  return event_line_seq(std::string_view(text).substr(start, text.size() - 1 - start));
}

RunEvents agent_run_events_since(Vfs& vfs, std::string_view id, std::uint64_t since, std::size_t budget) {
  RunEvents events;
  const std::string path = run_path(id, "events.jsonl");
  auto record = stat_path(vfs, path);
  if (!record) return events;
  const std::uint64_t size = record->size;

  std::uint64_t lo = 0;
  std::uint64_t hi = size;
  if (since != 0) {
    // Between rounds `lo` is 0 or the start of a line with seq at most `since`, and `hi` is the
    // file's size or the start of a line with a greater seq. A failed read or an unreadable seq
    // just ends the search: the scan still starts at a valid `lo` and only has more to skip.
    for (int round = 0; round < 64 && hi - lo >= 65537; ++round) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      // The first line start after byte mid - 1.
      std::uint64_t at = mid - 1;
      // Starting one byte before `mid` lets a line that begins exactly at `mid` count. With `mid`
      // 100000 and a newline 10 bytes into the piece read at 99999, the line starts at 100010.
      std::optional<std::uint64_t> line_start;
      std::uint64_t examined = 0;
      while (!line_start) {
        if (at >= hi || examined >= max_event_line_bytes + 1) break;
        auto piece = vfs_read_at(vfs, "/", path, at, 4096);
        if (!piece || piece->empty()) break;
        const auto lf = std::find(piece->begin(), piece->end(), '\n');
        if (lf != piece->end()) {
          line_start = at + static_cast<std::uint64_t>(lf - piece->begin()) + 1;
        } else {
          at += piece->size();
          examined += piece->size();
        }
      }
      if (!line_start || *line_start >= hi) break;
      // 32 bytes hold the 7-byte prefix and 25 digits, so the cut cannot make too long a number
      // look valid.
      auto head = vfs_read_at(vfs, "/", path, *line_start, 32);
      if (!head) break;
      const auto seq = event_line_seq(piece_text(*head));
      if (!seq) break;
      if (*seq > since) {
        hi = *line_start;
      } else {
        lo = *line_start;
      }
    }
  }

  // Holds the part of a line read so far, across pieces. Text after the last newline stays here
  // and is not reported.
  std::string line;
  bool dropping = false;
  for (std::uint64_t at = lo; at < size;) {
    auto piece = vfs_read_at(vfs, "/", path, at, 65536);
    if (!piece || piece->empty()) break;
    at += piece->size();
    std::size_t from = 0;
    while (from < piece->size()) {
      const auto begin = piece->begin() + static_cast<std::ptrdiff_t>(from);
      const auto lf = std::find(begin, piece->end(), '\n');
      if (!dropping) {
        line.append(begin, lf);
        if (line.size() > max_event_line_bytes) {
          // An overlong line is skipped up to its newline, which keeps `line` bounded and lets the
          // next event be read normally.
          dropping = true;
          line.clear();
        }
      }
      if (lf == piece->end()) break;
      from = static_cast<std::size_t>(lf - piece->begin()) + 1;
      if (dropping) {
        dropping = false;
        continue;
      }
      const auto seq = event_line_seq(line);
      if (seq && *seq > since) {
        // The first event is taken whatever its size, so a caller with a small budget still moves
        // forward. The >= leaves room for the newline: with a budget of 100 and 60 bytes held, a
        // line of 39 fits and one of 40 sets `more`.
        if (events.found && events.text.size() + line.size() >= budget) {
          events.more = true;
          return events;
        }
        events.text += line;
        events.text += '\n';
        events.found = true;
        events.last_seq = *seq;
      }
      line.clear();
    }
  }
  return events;
}

}  // namespace tazuri_kernel
