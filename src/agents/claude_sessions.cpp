// Reading Claude Code's session records.
#include "agents/claude_sessions.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/json.hpp"
#include "base/paths.hpp"

namespace tolvane::agents {
namespace {

namespace fs = std::filesystem;

// A session record is a few hundred bytes; anything far larger is not one,
// and the reader runs inside a frame.
constexpr std::uintmax_t kMaxRecordBytes = 1 << 20;
constexpr std::size_t kMaxSessionId = 128;

// The characters are tested as explicit ASCII ranges, so the locale plays no part. An accepted id
// can hold no "/" and no ".", and an overlong one is refused before its characters are looked at.
bool valid_session_id(const std::string& id) {
  if (id.empty() || id.size() > kMaxSessionId) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// An integer goes through dump(), so 1700 becomes "1700" and the caller need not know which form
// the record used. A missing key, a fraction, a boolean or a nested value gives none; it does not
// fail the record.
std::optional<std::string> field_text(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
  return std::nullopt;
}

// Of the fields, only a bad session id rejects the record. The texts fall back to empty or none
// when they are absent or of another type.
std::optional<ClaudeSession> parse_record(const std::string& text) {
  auto parsed = json::read(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& record = *parsed;
  ClaudeSession session;
  auto id = record.find("sessionId");
  if (id == record.end() || !id->is_string()) return std::nullopt;
  session.session_id = id->get<std::string>();
  if (!valid_session_id(session.session_id)) return std::nullopt;

  // A string `name` wins even when it is empty; `cwd` is looked at only when `name` is absent or
  // not a string.
  if (auto name = record.find("name"); name != record.end() && name->is_string()) {
    session.name = name->get<std::string>();
  } else if (auto cwd = record.find("cwd"); cwd != record.end() && cwd->is_string()) {
    fs::path folder(cwd->get<std::string>());
    // "/work/app/" ends in an empty component, so its parent "/work/app" is taken first and the
    // name becomes "app".
    if (!folder.has_filename()) folder = folder.parent_path();
    session.name = folder.filename().string();
  }
  if (auto pid = record.find("pid"); pid != record.end()) {
    if (pid->is_number_unsigned() && pid->get<std::uint64_t>() <= INT64_MAX)
      session.pid = static_cast<std::int64_t>(pid->get<std::uint64_t>());
    else if (pid->is_number_integer())
      session.pid = pid->get<std::int64_t>();
  }
  if (auto kind = record.find("kind"); kind != record.end() && kind->is_string())
    session.kind = kind->get<std::string>();
  session.status = field_text(record, "status");
  session.updated_at = field_text(record, "updatedAt");
  session.started_at = field_text(record, "startedAt");
  return session;
}

}  // namespace

std::optional<fs::path> claude_config_dir() {
  if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR"); dir && *dir) return fs::path(dir);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".claude";
}

std::vector<ClaudeSession> read_claude_sessions(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(dir / "sessions", ec);
  // A folder that is missing or cannot be opened counts as no sessions, not as an error.
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  // Directory listing order is unspecified; sorting gives callers the same order on each call.
  std::sort(files.begin(), files.end());

  std::vector<ClaudeSession> sessions;
  for (const fs::path& file : files) {
    const auto size = fs::file_size(file, ec);
    // The size is checked before the file is opened, so an oversized file never reaches memory.
    if (ec || size > kMaxRecordBytes || !fs::is_regular_file(file, ec)) continue;
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) continue;
    // A record that does not parse costs only itself; the loop goes on with the next file.
    if (auto session = parse_record(text)) sessions.push_back(std::move(*session));
  }
  return sessions;
}

}  // namespace tolvane::agents
