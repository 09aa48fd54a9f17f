// The coding agent's live records, transcripts, summaries and helpers.
#include "agents/session_scan.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <system_error>

#include "agents/claude_lines.hpp"
#include "agents/tool_calls.hpp"
#include "base/json.hpp"

namespace tolvane::agents {
namespace fs = std::filesystem;
namespace {

// Bounds the session records and the helpers' meta files, both of which are read whole into
// memory.
constexpr std::uintmax_t max_session_file = 65'536;
// How far back prime_narration looks when narration begins on a transcript that is already being
// followed.
constexpr std::uint64_t prime_bytes = 524'288;
// Also bounds the meta cache and the helper watches, since both are pruned to the helpers that
// were kept.
constexpr std::size_t max_helpers = 12;

const nlohmann::json null_json;

// Never fails: a non-object or a missing key gives the shared null, so nested lookups need no
// checks between them. The reference points into `object` and is valid only as long as that is.
const nlohmann::json& field(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return null_json;
  auto it = object.find(key);
  return it == object.end() ? null_json : *it;
}

// The string collapsed and clipped; none when absent, not a string or blank.
std::optional<std::string> json_text_clip(const nlohmann::json& value, std::size_t limit) {
  if (!value.is_string()) return std::nullopt;
  std::string text = collapse_ws(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return clip_ellipsis(text, limit);
}

// An opened regular file: a FIFO or a device named like a transcript must
// not hang or feed the watcher, so the file is opened without blocking and
// checked on the descriptor itself.
struct OpenFile {
  // -1 means nothing is open, so the destructor has nothing to close after a failed open.
  int fd = -1;
  struct stat info {};
  OpenFile() = default;
  // Two copies would close the same descriptor, and the second close could hit a file opened in
  // the meantime.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Pass a fresh OpenFile, as the descriptor is overwritten. When the path is not a regular file the
// result is false but the descriptor stays in `file`, whose destructor closes it.
bool open_regular(const fs::path& path, OpenFile& file) {
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (file.fd < 0) return false;
  return ::fstat(file.fd, &file.info) == 0 && S_ISREG(file.info.st_mode);
}

// Reads up to `count` bytes without moving the file position. A file that ends early still gives
// true with a shorter `out`, so callers go by out.size() and not by `count`. After false the
// contents of `out` mean nothing.
bool read_range(int fd, std::uint64_t from, std::uint64_t count, std::string& out) {
  out.resize(count);
  std::uint64_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, out.data() + done, count - done, static_cast<off_t>(from + done));
    // A signal can interrupt the call before it has read anything; that is no error, so the same
    // range is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  out.resize(done);
  return true;
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Adds without wrapping. The test subtracts because the sum itself could overflow: with `total` 2
// below the maximum and n = 5, the total stays at the maximum.
void clip_ledger_add(std::uint64_t& total, std::uint64_t n) {
  total = total > UINT64_MAX - n ? UINT64_MAX : total + n;
}

// Counts each call once, though its line may be read again after a jump or a replaced file. The
// last 256 ids are remembered; a call without an id cannot be recognized and is counted each time.
void count_commit_call(SessionSummary& summary, const std::string& id) {
  auto add = [&] {
    if (summary.commits != UINT32_MAX) ++summary.commits;
  };
  if (id.empty()) {
    add();
    return;
  }
  if (std::find(summary.commit_calls.begin(), summary.commit_calls.end(), id) != summary.commit_calls.end()) return;
  summary.commit_calls.push_back(id);
  if (summary.commit_calls.size() > 256) summary.commit_calls.pop_front();
  add();
}

// Spoken text is newer than the thinking before it, so the thinking is cleared. Blank text changes
// nothing.
void note_assistant_text(SessionSummary& summary, std::string_view text) {
  const std::string collapsed = collapse_ws(text);
  if (collapsed.empty()) return;
  summary.last_text = clip_ellipsis(collapsed, 300);
  summary.thinking.reset();
}

std::optional<UtcTime> line_time(const nlohmann::json& line) {
  const auto& stamp = field(line, "timestamp");
  if (!stamp.is_string()) return std::nullopt;
  return parse_rfc3339(stamp.get_ref<const std::string&>());
}

// Keeps the latest time seen; a line with an older or unreadable time does not move it back.
void note_event_time(SessionSummary& summary, const nlohmann::json& line) {
  if (auto t = line_time(line); t && (!summary.last_event_time || *t > *summary.last_event_time))
    summary.last_event_time = t;
}

bool begins_like_tag(std::string_view text) { return text.starts_with("<") || text.starts_with("[Request interrupted"); }

// Tool results may settle the pending question; a prompt typed by a person replaces the last one.
// A line with at least one result is never taken as a prompt, whatever text stands beside it.
void read_user_line(SessionSummary& summary, const nlohmann::json& line) {
  note_event_time(summary, line);
  const auto& message = field(line, "message");
  const auto& content = field(message, "content");
  if (!message.is_object() || content.is_null()) return;
  std::optional<std::string> prompt;
  if (content.is_string()) {
    if (!is_human_prompt(line)) return;
    prompt = content.get<std::string>();
  } else if (content.is_array() && !content.empty()) {
    bool results = false;
    for (const auto& item : content) {
      if (!item.is_object()) continue;
      const auto& type = field(item, "type");
      if (type == "text" && !prompt) {
        const auto& text = field(item, "text");
        std::string value = text.is_string() ? text.get<std::string>() : std::string{};
        if (!begins_like_tag(value)) prompt = std::move(value);
      } else if (type == "tool_result") {
        const auto& use = field(item, "tool_use_id");
        const std::string use_id = use.is_string() ? clip_ellipsis(use.get_ref<const std::string&>(), 128) : "";
        // An empty pending id means that the question came without one; then any result settles
        // it, as there is nothing to compare.
        if (summary.pending_question && (summary.pending_question->empty() || *summary.pending_question == use_id))
          summary.pending_question.reset();
        results = true;
      }
    }
    if (results || !is_human_prompt(line) || !prompt) return;
  } else {
    return;
  }
  // A new prompt means that the person has moved on, so earlier thinking and an open question no
  // longer describe the session. A text without a headline leaves all three as they were.
  if (auto headline = prompt_headline(*prompt)) {
    summary.last_prompt = std::move(headline);
    summary.thinking.reset();
    summary.pending_question.reset();
  }
}

// Takes the model and the tokens from the message itself, then goes through its blocks in order,
// so the last text, thinking or tool call in a line is the one that stays.
void read_assistant_line(SessionSummary& summary, const nlohmann::json& line) {
  note_event_time(summary, line);
  const std::optional<UtcTime> own_time = line_time(line);
  const auto& message = field(line, "message");
  if (message.is_null()) return;
  std::string message_id;
  if (message.is_object()) {
    const auto& model = field(message, "model");
    // A name in angle brackets is a placeholder, not a model; the model seen before is kept.
    if (model.is_string() && !model.get_ref<const std::string&>().empty() &&
        !model.get_ref<const std::string&>().starts_with("<"))
      summary.model = clip_ellipsis(model.get_ref<const std::string&>(), 80);
    if (const auto& id = field(message, "id"); id.is_string()) message_id = id.get<std::string>();
    const auto& tokens = field(field(message, "usage"), "output_tokens");
    // Negative numbers are excluded first, because converting one to an unsigned value would give
    // a huge count.
    if (tokens.is_number_unsigned() || (tokens.is_number_integer() && tokens.get<std::int64_t>() >= 0)) {
      const std::uint64_t n = tokens.get<std::uint64_t>();
      if (message_id.empty()) {
        clip_ledger_add(summary.output_tokens, n);
      } else {
        const std::string key = clip_ellipsis(message_id, 128);
        auto entry = std::find_if(summary.token_ledger.begin(), summary.token_ledger.end(),
                                  [&](const auto& e) { return e.first == key; });
        // Several lines can carry the same message with a growing count, so only the rise over the
        // highest count seen is added. Counts of 10, 25 and 25 under one id add 10, 15 and 0,
        // which makes 25 and not 60.
        if (entry != summary.token_ledger.end()) {
          if (n > entry->second) {
            clip_ledger_add(summary.output_tokens, n - entry->second);
            entry->second = n;
          }
        } else {
          clip_ledger_add(summary.output_tokens, n);
          summary.token_ledger.emplace_back(key, n);
          // Only the 64 newest message ids are kept, which bounds both the memory and the search
          // for each line.
          if (summary.token_ledger.size() > 64) summary.token_ledger.pop_front();
        }
      }
    }
  }
  if (!message.is_object()) return;
  const auto& content = field(message, "content");
  if (content.is_string()) {
    note_assistant_text(summary, content.get_ref<const std::string&>());
    return;
  }
  if (!content.is_array()) return;
  for (const auto& item : content) {
    if (!item.is_object()) continue;
    const auto& type = field(item, "type");
    if (type == "text") {
      if (const auto& text = field(item, "text"); text.is_string()) note_assistant_text(summary, text.get_ref<const std::string&>());
    } else if (type == "thinking") {
      if (const auto& text = field(item, "thinking"); text.is_string()) {
        std::string collapsed = collapse_ws(text.get_ref<const std::string&>());
        // Thinking longer than 280 characters is passed over, not cut, so the earlier short one
        // stays.
        if (!collapsed.empty() && ::base::utf8_length(collapsed) <= 280) summary.thinking = std::move(collapsed);
      }
    } else if (type == "tool_use") {
      const auto& name = field(item, "name");
      if (!name.is_string() || name.get_ref<const std::string&>().empty()) continue;
      const std::string& tool = name.get_ref<const std::string&>();
      const auto& raw_id = field(item, "id");
      const std::string id = raw_id.is_string() ? clip_ellipsis(raw_id.get_ref<const std::string&>(), 128) : "";
      const nlohmann::json& input = field(item, "input");
      summary.action_tool = clip_ellipsis(tool, 80);
      summary.action_summary = tool_use_summary(tool, input);
      // The line's own time, which may be none; last_event_time could come from another line.
      summary.action_time = own_time;
      // The id may be empty, yet the optional is set, and that alone marks the session as asking.
      // A call of another tool shows that the agent has gone on, so it clears the question.
      if (tool == "AskUserQuestion") summary.pending_question = id;
      else summary.pending_question.reset();
      const auto& command = field(input, "command");
      if (tool == "Bash" && command.is_string() && is_git_commit_or_push(command.get_ref<const std::string&>()))
        count_commit_call(summary, id);
    }
  }
}

// Tries the record's name, then the last folder of `cwd`, then the first 8 characters of the id,
// so there is something to show even for a session in "/".
std::string session_name(const nlohmann::json& record, const std::string& cwd, const std::string& id) {
  std::string name;
  if (const auto& raw = field(record, "name"); raw.is_string() && !::base::trim_white_space(raw.get_ref<const std::string&>()).empty()) {
    name = std::string(::base::trim_white_space(raw.get_ref<const std::string&>()));
  } else {
    fs::path folder(cwd);
    std::string last = folder.filename().string();
    // "/work/app/" has an empty last component, so its parent "/work/app" gives "app". The root is
    // left out, as its parent is itself.
    if (last.empty() && folder.has_parent_path() && folder != folder.root_path()) last = folder.parent_path().filename().string();
    if (!last.empty() && ::base::is_valid_utf8(last)) name = last;
    else name = std::string(::base::utf8_prefix(id, 8));
  }
  return clip_ellipsis(collapse_ws(name), 120);
}

// Accepts 1 to 2,147,483,647, the positive range of a 32-bit pid. The unsigned form is tested
// first because is_number_integer is true for it as well, and a large value read as signed would
// turn negative.
std::optional<std::int32_t> pid_value(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v >= 1 && v <= 2'147'483'647) return static_cast<std::int32_t>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 1 && v <= 2'147'483'647) return static_cast<std::int32_t>(v);
  }
  return std::nullopt;
}

// Lists the helpers' transcripts from disk, keeps the newest and gives each a title. The result
// replaces watch.helpers, from which follow_helpers then works.
void list_helpers(SessionWatch& watch, const fs::path& folder, const LiveSession& session, UtcTime now) {
  const fs::path transcript = watch.transcript ? *watch.transcript : transcript_path(folder, session.cwd, session.session_id);
  const fs::path helper_folder = transcript.parent_path() / session.session_id / "subagents";
  // A session that is not busy is listed again only after 30 seconds. A changed folder, or a clock
  // set back behind the last listing, forces a new one.
  if (session.status.kind != LiveStatus::Kind::Busy && watch.helper_folder == helper_folder && watch.listed_at &&
      *watch.listed_at <= now && now - *watch.listed_at < std::chrono::seconds(30))
    return;
  std::vector<SubagentTranscript> files;
  list_subagent_transcripts(helper_folder, files);
  std::error_code ec;
  fs::directory_iterator runs(helper_folder / "workflows", ec);
  if (!ec)
    for (; runs != fs::directory_iterator(); runs.increment(ec)) {
      if (ec) break;
      // Its own error code, so that one entry that cannot be examined does not end the loop over
      // the others.
      std::error_code dec;
      if (runs->is_directory(dec)) list_subagent_transcripts(runs->path(), files);
    }
  std::vector<HelperInfo> kept;
  for (auto& file : files) {
    const UtcTime modified = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::file_clock::to_sys(file.modified));
    // Helpers untouched for 30 minutes are left out before their meta files are opened.
    if (modified < now - std::chrono::seconds(1800)) continue;
    kept.push_back({std::move(file.path), std::move(file.id), modified, {}, {}});
  }
  std::sort(kept.begin(), kept.end(), [](const HelperInfo& a, const HelperInfo& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    // Equal times are ordered by id, so the choice of the twelve does not change from one listing
    // to the next.
    return a.id < b.id;
  });
  if (kept.size() > max_helpers) kept.resize(max_helpers);
  // Runs after the cut, so the cache never holds more than the helpers kept now.
  std::erase_if(watch.meta_cache, [&](const auto& entry) {
    return std::none_of(kept.begin(), kept.end(), [&](const HelperInfo& h) { return h.path == entry.first; });
  });
  for (HelperInfo& helper : kept) {
    if (auto cached = watch.meta_cache.find(helper.path); cached != watch.meta_cache.end()) {
      helper.title = cached->second.first;
      helper.agent_type = cached->second.second;
      continue;
    }
    helper.title = "agent";
    fs::path meta = helper.path;
    // The meta file stands beside the transcript: "a1.jsonl" becomes "a1.meta.json".
    meta.replace_extension("meta.json");
    OpenFile file;
    std::string text;
    // A meta file that is missing, too large or not UTF-8 leaves the title "agent". Nothing is
    // cached then, so the next listing tries again; this helps when the meta file appears after
    // the transcript.
    if (!open_regular(meta, file) || static_cast<std::uintmax_t>(file.info.st_size) > max_session_file ||
        !read_range(file.fd, 0, static_cast<std::uint64_t>(file.info.st_size), text) || !::base::is_valid_utf8(text))
      continue;
    auto parsed = json::read(text);
    if (!parsed) continue;
    helper.agent_type = json_text_clip(field(*parsed, "agentType"), 80);
    std::optional<std::string> title;
    // The first of the three keys with a non-blank text wins, then the agent type, then the plain
    // "agent".
    for (const char* key : {"description", "label", "name"})
      if (!title) title = json_text_clip(field(*parsed, key), 200);
    helper.title = title ? *title : helper.agent_type ? *helper.agent_type : "agent";
    watch.meta_cache[helper.path] = {helper.title, helper.agent_type};
  }
  watch.helpers = std::move(kept);
  watch.listed_at = now;
  watch.helper_folder = helper_folder;
}

LocalAgent session_origin(const LiveSession& session, std::optional<std::string> helper = std::nullopt) {
  return LocalAgent{session.name, session.session_id, session.pid, session.cwd, std::move(helper)};
}

// Reads the new lines of each listed helper into its own narration. Watches of helpers no longer
// listed are dropped first, together with the events still queued in them.
void follow_helpers(SessionWatch& watch, const LiveSession& session, UtcTime now, std::uint64_t& bytes_read) {
  std::erase_if(watch.helper_watches, [&](const auto& entry) {
    return std::none_of(watch.helpers.begin(), watch.helpers.end(), [&](const HelperInfo& h) { return h.id == entry.first; });
  });
  for (const HelperInfo& helper : watch.helpers) {
    auto found = watch.helper_watches.find(helper.id);
    if (found == watch.helper_watches.end()) {
      // Following starts only for a helper changed in the last 90 seconds. One that is already
      // followed is read on even when it has been still for longer.
      if (now - helper.modified > std::chrono::seconds(90)) continue;
      found = watch.helper_watches
                  .emplace(helper.id, HelperWatch{.narration = NarrationState::for_helper(session.session_id, helper.id,
                                                                                          session_origin(session, helper.title))})
                  .first;
    }
    HelperWatch& follow = found->second;
    // Refreshed on each pass, because the title or the session's name may have changed since the
    // watch was made.
    follow.narration.origin = session_origin(session, helper.title);
    follow.narration.time = now;
    read_tail(
        follow.tail, helper.path, bytes_read,
        [&](TailOutcome) {
          // Called when the tail is about to read a window of old lines. They count as history, so
          // at most 4 steps of them stay queued; the flag is cleared after the read.
          follow.narration.quiet = true;
          trim_activity_queue(follow.narration);
        },
        [&](const nlohmann::json& line) { transcript_narrator(follow.narration, line); });
    follow.narration.quiet = false;
  }
}

// Feeds the narration what the tail read before it existed.
void prime_narration(SessionWatch& watch, std::uint64_t& bytes_read) {
  // Has to run before read_tail in the same pass: the tail's offset then still marks exactly what
  // was read without narration, and the lines after it reach the narrator through the tail.
  if (!watch.prime) return;
  // Cleared before anything can fail, so history is tried once and is never told twice.
  watch.prime = false;
  if (!watch.narration || !watch.transcript) return;
  // Ends before the tail's unfinished line. With offset 1000 and 40 bytes in `partial`, priming
  // stops at 960, and read_tail delivers that line when it is complete.
  const std::uint64_t end = watch.tail.offset > watch.tail.partial.size() ? watch.tail.offset - watch.tail.partial.size() : 0;
  const bool skip = end > prime_bytes;
  // Starts one byte early. The text up to the first line feed is dropped below, so if that extra
  // byte is a line feed, the line right after it is kept whole.
  const std::uint64_t start = skip ? end - prime_bytes - 1 : 0;
  OpenFile file;
  std::string bytes;
  if (!open_regular(*watch.transcript, file) || !read_range(file.fd, start, end - start, bytes)) return;
  bytes_read += bytes.size();
  std::string_view view(bytes);
  if (skip) {
    const auto nl = view.find('\n');
    view = nl == std::string_view::npos ? std::string_view{} : view.substr(nl + 1);
  }
  const auto last = view.rfind('\n');
  // Only complete lines are fed, each with its line feed; a view without one becomes empty.
  view = last == std::string_view::npos ? std::string_view{} : view.substr(0, last + 1);
  NarrationState& narration = *watch.narration;
  narration.quiet = true;
  trim_activity_queue(narration);
  feed_transcript_lines(narration, view);
  narration.quiet = false;
}

}  // namespace

// Clears what was learnt from a transcript but keeps the commit count and the ids behind it, so
// reading the calls again from a new file does not count them twice.
void SessionSummary::reset() {
  std::deque<std::string> calls = std::move(commit_calls);
  const std::uint32_t kept = commits;
  *this = SessionSummary{};
  commit_calls = std::move(calls);
  commits = kept;
}

// Each line updates only the fields it speaks about, so the summary is the result of the lines in
// file order. Sidechain lines belong to helpers and are left out.
void read_transcript_line(SessionSummary& summary, const nlohmann::json& line) {
  if (!line.is_object()) return;
  const auto& type = field(line, "type");
  if (!type.is_string()) return;
  if (const auto& side = field(line, "isSidechain"); side.is_boolean() && side.get<bool>()) return;
  const std::string& kind = type.get_ref<const std::string&>();
  if (kind == "user") {
    read_user_line(summary, line);
  } else if (kind == "assistant") {
    read_assistant_line(summary, line);
  } else if (kind == "ai-title") {
    // A blank or mistyped title leaves the earlier one in place.
    if (auto title = json_text_clip(field(line, "aiTitle"), 200)) summary.ai_title = std::move(title);
  } else if (kind == "custom-title") {
    if (auto title = json_text_clip(field(line, "customTitle"), 200)) summary.custom_title = std::move(title);
  } else if (kind == "last-prompt") {
    if (const auto& prompt = field(line, "lastPrompt"); prompt.is_string())
      if (auto headline = prompt_headline(prompt.get_ref<const std::string&>())) summary.last_prompt = std::move(headline);
  }
}

// `file_name` must end in a five-character suffix such as ".json", which claude_session_status
// makes sure of. Any one of these rejects the record: text that is not a JSON object, a bad
// session id, or no usable pid.
std::optional<LiveSession> parse_live_session(std::string_view text, std::string_view file_name) {
  if (!::base::is_valid_utf8(text)) return std::nullopt;
  auto parsed = json::read(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& record = *parsed;
  LiveSession session;
  const auto& id = field(record, "sessionId");
  if (!id.is_string() || !valid_session_id(id.get_ref<const std::string&>())) return std::nullopt;
  session.session_id = id.get<std::string>();
  if (const auto& cwd = field(record, "cwd"); cwd.is_string()) session.cwd = clip_ellipsis(cwd.get_ref<const std::string&>(), 4096);
  session.name = session_name(record, session.cwd, session.session_id);
  if (const auto& kind = field(record, "kind"); kind.is_string()) session.kind = clip_ellipsis(kind.get_ref<const std::string&>(), 40);
  if (const auto& status = field(record, "status"); status.is_string()) {
    const std::string& s = status.get_ref<const std::string&>();
    // Other words are kept as text, so a status unknown here can still be shown.
    if (s == "busy") session.status = {LiveStatus::Kind::Busy, {}};
    else if (s == "idle") session.status = {LiveStatus::Kind::Idle, {}};
    else session.status = {LiveStatus::Kind::Other, clip_ellipsis(s, 40)};
  }
  const auto& pid = field(record, "pid");
  // Without a pid in the record the file name supplies it: "4242.json" gives 4242. A pid that is
  // present but out of range or not an integer rejects the record and does not fall back to the
  // name.
  if (pid.is_null()) {
    const std::string_view digits = file_name.substr(0, file_name.size() - 5);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || value < 1 || value > 2'147'483'647) return std::nullopt;
    session.pid = static_cast<std::int32_t>(value);
  } else if (auto value = pid_value(pid)) {
    session.pid = *value;
  } else {
    return std::nullopt;
  }
  auto millis = [&](const char* key) -> std::optional<UtcTime> {
    auto it = record.find(key);
    return millis_to_time(it == record.end() ? nullptr : &*it);
  };
  session.status_time = millis("statusUpdatedAt");
  // The general update time stands in when the record does not say when its status changed.
  if (!session.status_time) session.status_time = millis("updatedAt");
  session.start_time = millis("startedAt");
  return session;
}

// Reads what was added to a file since the last call and passes each complete JSON line to `each`.
// `before_start_over` runs before the first line whenever reading does not continue from the old
// offset, so the caller can drop state that no longer fits. The tail keeps the offset, the file's
// identity and an unfinished last line between calls.
TailOutcome read_tail(TranscriptTail& tail, const fs::path& path, std::uint64_t& bytes_read,
                      const std::function<void(TailOutcome)>& before_start_over,
                      const std::function<void(const nlohmann::json&)>& each) {
  OpenFile file;
  if (!open_regular(path, file)) return TailOutcome::Failed;
  const std::uint64_t size = static_cast<std::uint64_t>(file.info.st_size);
  TailOutcome outcome = TailOutcome::Read;
  bool start_over = !tail.opened;
  if (tail.opened) {
    // Path, device and inode together identify the file; a size below the offset means it was cut
    // short. Either way the old offset points to nothing useful.
    const bool same = tail.path == path && tail.identity_known && tail.device == file.info.st_dev &&
                      tail.inode == file.info.st_ino && size >= tail.offset;
    if (same) {
      if (size == tail.offset) return TailOutcome::Nothing;
      // After too much growth at once, only the last window is read and the lines between are
      // never delivered; the result says Jumped.
      if (size - tail.offset > tail_jump_bytes) {
        outcome = TailOutcome::Jumped;
        start_over = true;
      }
    } else {
      // Everything tied to the old file is cleared, so a failure below makes the next call start
      // as if the file had never been opened.
      tail.identity_known = false;
      tail.partial.clear();
      tail.path.reset();
      tail.offset = 0;
      tail.skip_to_newline = false;
      tail.opened = false;
      outcome = TailOutcome::ReplacedFile;
      start_over = true;
    }
  } else {
    outcome = TailOutcome::StartedOver;
  }
  if (start_over) {
    before_start_over(outcome);
    const std::uint64_t window = tail.start_window == 0 ? tail_default_window : tail.start_window;
    tail.partial.clear();
    if (size > window) {
      // For size 1000 and window 100 reading starts at 899. If that byte is a line feed, the line
      // starting at 900 is whole and is kept; otherwise the rest of a broken line is skipped.
      tail.offset = size - window - 1;
      tail.skip_to_newline = true;
    } else {
      tail.offset = 0;
      tail.skip_to_newline = false;
    }
  }
  std::string chunk;
  if (!read_range(file.fd, tail.offset, size - tail.offset, chunk)) return TailOutcome::Failed;
  tail.path = path;
  tail.identity_known = true;
  tail.device = file.info.st_dev;
  tail.inode = file.info.st_ino;
  tail.opened = true;
  // Advances by what was read, not by the size asked for, so a short read loses nothing.
  tail.offset += chunk.size();
  bytes_read += chunk.size();

  std::string_view rest(chunk);
  if (tail.skip_to_newline) {
    const auto nl = rest.find('\n');
    // Still inside the line being skipped: the chunk is dropped and the flag stays set for the
    // next call.
    if (nl == std::string_view::npos) return outcome;
    rest.remove_prefix(nl + 1);
    tail.skip_to_newline = false;
  }
  const auto last = rest.rfind('\n');
  if (last == std::string_view::npos) {
    tail.partial.append(rest);
  } else {
    // The kept start of the line goes in front of the new bytes. With "ab" kept and "c\nde" read,
    // the line "abc" is delivered and "de" is kept.
    std::string lines = std::move(tail.partial);
    lines.append(rest.substr(0, last + 1));
    tail.partial.assign(rest.substr(last + 1));
    for_each_json_line(lines, each);
  }
  // A line that grows past the limit without an end is given up: its start is freed and its rest
  // is skipped up to the next line feed.
  if (tail.partial.size() > tail_jump_bytes) {
    tail.partial.clear();
    tail.partial.shrink_to_fit();
    tail.skip_to_newline = true;
  }
  return outcome;
}

// Returns the records that parse, in directory order. Each file is checked on every call but read
// only when its size or modification time has changed.
std::vector<LiveSession> claude_session_status(ClaudeWatchState& state) {
  std::vector<LiveSession> out;
  if (!state.folder) return out;
  std::error_code ec;
  fs::directory_iterator it(*state.folder / "sessions", ec);
  if (ec) {
    state.session_files.clear();
    return out;
  }
  std::set<fs::path> seen;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // The length test leaves at least one character before ".json", which parse_live_session
    // relies on when it cuts the suffix off.
    if (!::base::is_valid_utf8(name) || name.size() <= 5 || !name.ends_with(".json")) continue;
    if (!std::all_of(name.begin(), name.end() - 5, [](char c) { return c >= '0' && c <= '9'; })) continue;
    struct stat info {};
    if (::stat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // Nanoseconds, so that two writes within one second still count as a change.
    const std::int64_t mtime = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    seen.insert(it->path());
    auto cached = state.session_files.find(it->path());
    // An entry without a record counts as cached too, so a file that does not parse is not read
    // again until it changes.
    if (cached == state.session_files.end() || cached->second.size != size || cached->second.mtime_ns != mtime) {
      std::optional<LiveSession> record;
      OpenFile file;
      std::string text;
      // The file may have grown since stat, so the size is taken again from the descriptor and
      // capped.
      if (size <= max_session_file && open_regular(it->path(), file) &&
          read_range(file.fd, 0, std::min<std::uint64_t>(static_cast<std::uint64_t>(file.info.st_size), max_session_file), text))
        record = parse_live_session(text, name);
      cached = state.session_files.insert_or_assign(it->path(), SessionFileCacheEntry{std::move(record), size, mtime}).first;
    }
    if (cached->second.record) out.push_back(*cached->second.record);
  }
  // Forgets files that are gone, so the cache does not grow as sessions come and go.
  std::erase_if(state.session_files, [&](const auto& entry) { return !seen.contains(entry.first); });
  return out;
}

// Turning narration on only sets the flag; claude_sessions_scan then builds each narration.
// Turning it off drops undelivered events and the helpers' tails, while the sessions' own tails
// and summaries stay.
void set_narration(ClaudeWatchState& state, bool on) {
  if (state.narration == on) return;
  state.narration = on;
  if (on) return;
  state.pending.clear();
  for (auto& [id, watch] : state.watches) {
    watch.narration.reset();
    watch.prime = false;
    watch.helper_watches.clear();
  }
}

// One pass over one session: set up the narration, find the transcript, prime, read the new lines,
// then see to the helpers. The order matters, since priming needs the path and the old offset, and
// the helper folder is derived from the transcript's place.
void claude_sessions_scan(SessionWatch& watch, const fs::path& folder, const LiveSession& session, UtcTime now,
                          std::uint64_t& bytes_read, bool narration) {
  // Narration set-up: a new narration of a transcript already read is
  // primed from it once the path is known.
  if (narration) {
    if (!watch.narration) {
      watch.narration = NarrationState::for_session(session.session_id, session_origin(session));
      // If the tail has not been opened yet, its first read feeds summary and narration together,
      // and priming as well would tell the same lines twice.
      watch.prime = watch.tail.opened;
    }
    watch.narration->origin = session_origin(session);
    watch.narration->time = now;
  } else {
    watch.narration.reset();
    watch.prime = false;
    watch.helper_watches.clear();
  }

  if (watch.transcript && !is_regular(*watch.transcript)) watch.transcript.reset();
  if (!watch.transcript && !session.cwd.empty()) {
    // The path worked out from `cwd` is tried on each pass, as it costs only one check.
    fs::path guess = transcript_path(folder, session.cwd, session.session_id);
    if (is_regular(guess)) watch.transcript = std::move(guess);
  }
  if (!watch.transcript && (!watch.next_search || now >= *watch.next_search)) {
    // Searching all project folders is slower, so it is repeated at most every 10 seconds while no
    // transcript is found.
    watch.next_search = now + std::chrono::seconds(10);
    std::error_code ec;
    fs::directory_iterator it(folder / "projects", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      fs::path candidate = it->path() / (session.session_id + ".jsonl");
      if (is_regular(candidate)) {
        watch.transcript = std::move(candidate);
        break;
      }
    }
  }

  prime_narration(watch, bytes_read);

  if (watch.transcript) {
    read_tail(
        watch.tail, *watch.transcript, bytes_read,
        [&](TailOutcome why) {
          // The answer may lie in the part that was skipped, so the question cannot be kept as
          // pending.
          if (why == TailOutcome::Jumped) watch.summary.pending_question.reset();
          // The old summary describes another file. It is cleared before the new lines arrive,
          // which build it up again.
          if (why == TailOutcome::ReplacedFile) watch.summary.reset();
          if (watch.narration) {
            watch.narration->quiet = true;
            trim_activity_queue(*watch.narration);
          }
        },
        [&](const nlohmann::json& line) {
          // Both readers get the same lines from one read, so the summary is kept up even while
          // narration is off.
          read_transcript_line(watch.summary, line);
          if (watch.narration) transcript_narrator(*watch.narration, line);
        });
    if (watch.narration) watch.narration->quiet = false;
  }

  list_helpers(watch, folder, session, now);
  if (narration) follow_helpers(watch, session, now, bytes_read);
}

bool process_alive(std::int32_t pid) {
  // Signal 0 sends nothing and only checks that the process exists. EPERM also means alive: the
  // process is there but belongs to another user.
  if (pid <= 0) return false;  // 0 and −1 would address process groups
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

// The parent and the start time (in clock ticks) of a process.
std::optional<std::pair<std::int32_t, std::uint64_t>> proc_parent(std::int32_t pid) {
  OpenFile file;
  std::string text;
  if (!open_regular(fs::path("/proc") / std::to_string(pid) / "stat", file)) return std::nullopt;
  // Files in /proc report a size of 0, so the text is read into a fixed buffer and not by the size
  // from fstat.
  text.resize(4096);
  const ssize_t n = ::read(file.fd, text.data(), text.size());
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  // The command name may hold blanks and parentheses: fields start after
  // the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(text).substr(close + 2);
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    fields.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  // fields[0] is the state, [1] the parent, [19] the start time.
  if (fields.size() < 20) return std::nullopt;
  std::int32_t parent = 0;
  std::uint64_t start = 0;
  if (std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), parent).ec != std::errc{}) return std::nullopt;
  if (std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), start).ec != std::errc{}) return std::nullopt;
  return std::pair{parent, start};
}

}  // namespace

// Lists the parents of `pid`, nearest first and without `pid` itself, up to 24. For 30 → 20 → 1 →
// 0 the result is 20, 1. The walk ends quietly at a process that cannot be looked up and keeps
// what it has found.
std::vector<std::int32_t> ancestor_chain(std::int32_t pid, const ProcessLookup& table) {
  constexpr std::size_t max_ancestors = 24;
  std::vector<std::int32_t> chain;
  std::int32_t current = pid;
  std::optional<ProcessLink> link = table(current);
  while (link) {
    const std::int32_t parent = link->parent;
    if (parent == 0 || parent == current) break;
    const std::optional<ProcessLink> up = table(parent);
    if (!up) break;
    // A parent cannot have started after its child. If the child started at tick 500 and the
    // supposed parent at 900, the pid was given to a new process, and the walk stops. A child's
    // start time of 0 counts as unknown and skips the test.
    if (parent == pid || (link->start_time != 0 && up->start_time > link->start_time)) break;
    // The table is read while processes come and go, so its links may form a loop.
    if (std::find(chain.begin(), chain.end(), parent) != chain.end()) break;
    chain.push_back(parent);
    if (chain.size() == max_ancestors) break;
    current = parent;
    link = up;
  }
  return chain;
}

std::vector<std::int32_t> ancestor_pids(std::int32_t pid) {
  // Each process is read once, however often the walk asks for it.
  std::map<std::int32_t, std::optional<ProcessLink>> read;
  return ancestor_chain(pid, [&](std::int32_t p) -> std::optional<ProcessLink> {
    // A new slot starts as none, so a failed read is remembered as well and is not tried again.
    auto [slot, added] = read.try_emplace(p);
    if (added && p > 0)
      if (auto entry = proc_parent(p)) slot->second = ProcessLink{entry->first, entry->second};
    return slot->second;
  });
}

std::int64_t unix_millis(UtcTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

// Runs one pass over all live sessions and returns a row for each, with the narration events
// gathered on the way. Watches carry tails and summaries from pass to pass, so the same state must
// be handed in each time.
ScanResult agent_scan_pass(ClaudeWatchState& state, bool narration, UtcTime now) {
  ScanResult result;
  if (!state.folder) return result;
  set_narration(state, narration);
  std::set<std::string> seen;
  for (const LiveSession& session : claude_session_status(state)) {
    // A record can outlive its process. Skipping it here also keeps the id out of `seen`, so its
    // watch is dropped below.
    if (!process_alive(session.pid)) continue;
    // Two records may name the same session; the first with a running process wins, so one
    // transcript is not scanned twice in a pass.
    if (!seen.insert(session.session_id).second) continue;
    auto [slot, created] = state.watches.try_emplace(session.session_id);
    SessionWatch& watch = slot->second;
    // Taken once: the chain of a running process does not change, and the
    // window maps a session to the tab whose shell is among them.
    if (created) watch.ancestors = ancestor_pids(session.pid);
    claude_sessions_scan(watch, *state.folder, session, now, state.bytes_read, state.narration);
    if (state.narration) {
      // The session's events go first, then each helper's; across sources the list is not sorted
      // by time.
      if (watch.narration)
        for (auto& event : drain_activity_items(*watch.narration)) state.pending.push_back(std::move(event));
      for (auto& [id, helper] : watch.helper_watches)
        for (auto& event : drain_activity_items(helper.narration)) state.pending.push_back(std::move(event));
    }
    SessionRow row;
    row.session_id = session.session_id;
    row.name = session.name;
    row.cwd = session.cwd;
    row.kind = session.kind;
    row.status = session.status;
    row.pid = session.pid;
    row.status_since = session.status_time;
    row.started_at = session.start_time;
    const SessionSummary& summary = watch.summary;
    // A title the user set goes before the generated one.
    row.title = summary.custom_title ? summary.custom_title : summary.ai_title;
    row.last_prompt = summary.last_prompt;
    row.action_tool = summary.action_tool;
    row.action_summary = summary.action_summary;
    row.action_at = summary.action_time;
    row.asking = summary.pending_question.has_value();
    row.narration = summary.thinking;
    row.last_text = summary.last_text;
    row.model = summary.model;
    row.output_tokens = summary.output_tokens;
    row.commits = summary.commits;
    for (const HelperInfo& helper : watch.helpers)
      row.helpers.push_back({helper.id, helper.title, helper.agent_type, helper.modified,
                             now - helper.modified <= std::chrono::seconds(90)});
    row.last_event_at = summary.last_event_time;
    row.transcript = watch.transcript ? *watch.transcript : transcript_path(*state.folder, session.cwd, session.session_id);
    row.ancestors = watch.ancestors;
    result.rows.push_back(std::move(row));
  }
  // A session that ended loses its tail and its summary; if it comes back, its transcript is read
  // afresh.
  std::erase_if(state.watches, [&](const auto& entry) { return !seen.contains(entry.first); });
  constexpr std::size_t max_pending = 8'192;
  // Only the newest 8,192 events are kept; the oldest are at the front and go first.
  if (state.pending.size() > max_pending)
    state.pending.erase(state.pending.begin(), state.pending.end() - static_cast<std::ptrdiff_t>(max_pending));
  // Busy sessions come first, then those with a known status time, newest first, then the lower
  // pid. A busy row without a time still stands before an idle row with one.
  std::stable_sort(result.rows.begin(), result.rows.end(), [](const SessionRow& a, const SessionRow& b) {
    const bool busy_a = a.status.kind == LiveStatus::Kind::Busy, busy_b = b.status.kind == LiveStatus::Kind::Busy;
    if (busy_a != busy_b) return busy_a;
    if (a.status_since.has_value() != b.status_since.has_value()) return a.status_since.has_value();
    if (a.status_since && *a.status_since != *b.status_since) return *a.status_since > *b.status_since;
    return a.pid < b.pid;
  });
  // Leaves `pending` empty, so no event is delivered twice.
  result.steps = std::exchange(state.pending, {});
  return result;
}

}  // namespace tolvane::agents
