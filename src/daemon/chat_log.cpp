// chat.jsonl: the line format, reading it back, appending and compacting
// under one lock. Files are opened without following links and kept
// private, since the conversation may hold anything the user typed.
#include "daemon/chat_log.hpp"

#include "base/json.hpp"
#include "base/log.hpp"

#include <base/append_file.hpp>
#include <base/atomic_file.hpp>
#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;

// Turns chat messages into single JSON lines and back, and keeps the file that holds them short.
// An append serialises its message first, then takes the lock, writes and raises a running count;
// when that count reaches compact_at, the same hold covers a reread and an atomic rewrite with the
// newest messages. Restoring and compacting share one reader, which skips lines it cannot use
// instead of failing. The count follows good lines in the file, not messages in memory, so without
// a restore before the first append the older lines stay uncounted until a compaction.
const log::Target logger{"tolvane::daemon::chat_log"};

constexpr unsigned file_mode = base::private_file_mode;

std::string error_text(int error) { return std::strerror(error); }

const char* speaker_name(ChatSpeaker speaker) {
  switch (speaker) {
    case ChatSpeaker::User: return "User";
    case ChatSpeaker::Daemon: return "Daemon";
    case ChatSpeaker::System: return "System";
    case ChatSpeaker::Tool: return "Tool";
  }
  return "System";
}

std::optional<ChatSpeaker> speaker_from(std::string_view name) {
  if (name == "User") return ChatSpeaker::User;
  if (name == "Daemon") return ChatSpeaker::Daemon;
  if (name == "System") return ChatSpeaker::System;
  if (name == "Tool") return ChatSpeaker::Tool;
  return std::nullopt;
}

// Checks the shape alone: hyphens at 8, 13, 18 and 23 and hex digits elsewhere, in either case.
// Version and variant digits are not looked at, so ids that new_uuid_v4 would not make pass too.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string new_uuid_v4() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop asks for the rest
  // until all 16 are in.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  // The high four bits of byte 6 become the version, 4, and the top two bits of byte 8 the
  // variant, binary 10. A byte of 0xff turns into 0x4f in the first case and 0xbf in the second.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

ChatMessage new_chat_message(ChatSpeaker speaker, std::string body) {
  ChatMessage message;
  message.id = new_uuid_v4();
  message.at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  message.speaker = speaker;
  message.body = std::move(body);
  return message;
}

std::string chat_message_json(const ChatMessage& message) {
  nlohmann::ordered_json line;
  line["id"] = lower(message.id);
  line["at"] = rfc3339_utc(message.at);
  line["speaker"] = speaker_name(message.speaker);
  line["body"] = message.body;
  line["trigger"] = message.trigger ? nlohmann::ordered_json(*message.trigger) : nlohmann::ordered_json(nullptr);
  line["resolved"] = message.resolved;
  // Both keys are left out at their default, and read_chat_message takes a missing key as that
  // default, so the two functions must change together.
  if (!message.consent.empty()) line["consent"] = message.consent;
  if (message.untrusted) line["untrusted"] = true;
  return json::write(line, json::Layout::Compact);
}

std::expected<ChatMessage, std::string> read_chat_message(std::string_view text) {
  // A repeated key fails the whole line, so no value can quietly replace another. Keys that are
  // not looked up below are ignored.
  auto value = json::read(text, {.refuse_duplicate_keys = true});
  if (!value) return std::unexpected(value.error().message);
  if (!value->is_object()) return std::unexpected("a line must be a JSON object");
  const nlohmann::json& line = *value;
  // Gives null both for an absent key and for a value that is not a string, so the "missing"
  // errors below also cover a wrong type.
  auto string_at = [&](const char* key) -> const nlohmann::json* {
    auto it = line.find(key);
    return it != line.end() && it->is_string() ? &*it : nullptr;
  };
  ChatMessage message;
  const auto* id = string_at("id");
  if (!id || !is_uuid(id->get_ref<const std::string&>())) return std::unexpected("missing or bad `id`");
  message.id = lower(id->get<std::string>());
  const auto* at = string_at("at");
  if (!at) return std::unexpected("missing `at`");
  auto when = parse_rfc3339(at->get_ref<const std::string&>());
  if (!when) return std::unexpected("bad `at` time");
  message.at = *when;
  const auto* speaker = string_at("speaker");
  auto which = speaker ? speaker_from(speaker->get_ref<const std::string&>()) : std::nullopt;
  if (!which) return std::unexpected("unknown `speaker`, expected one of User, Daemon, System, Tool");
  message.speaker = *which;
  const auto* body = string_at("body");
  if (!body) return std::unexpected("missing `body`");
  message.body = body->get<std::string>();
  // The trigger may be absent or null, since the writer puts null for none; a null `consent` is
  // refused.
  if (auto it = line.find("trigger"); it != line.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected("`trigger` must be a string");
    message.trigger = it->get<std::string>();
  }
  auto resolved = line.find("resolved");
  if (resolved == line.end() || !resolved->is_boolean()) return std::unexpected("missing `resolved`");
  message.resolved = resolved->get<bool>();
  if (auto it = line.find("consent"); it != line.end()) {
    if (!it->is_string()) return std::unexpected("`consent` must be a string");
    message.consent = it->get<std::string>();
  }
  if (auto it = line.find("untrusted"); it != line.end()) {
    if (!it->is_boolean()) return std::unexpected("`untrusted` must be a boolean");
    message.untrusted = it->get<bool>();
  }
  return message;
}

std::expected<std::shared_ptr<ChatLog>, std::string> ChatLog::open(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  // A compaction cut short by a crash leaves its temporary file behind.
  base::remove_stale_atomic_temporaries(folder);
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<ChatLog>(new ChatLog(folder / "chat.jsonl"));
}

std::expected<std::shared_ptr<ChatLog>, std::string> ChatLog::open_private_fallback() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || *runtime != '/') return std::unexpected("XDG_RUNTIME_DIR is not set");
  const fs::path folder = fs::path(runtime) / "tolvane";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(error_text(errno));
  struct stat info{};
  // lstat looks at the entry itself, so a symbolic link fails the folder test even when it points
  // to a folder. The owner is compared before the chmod, so another user's folder is refused and
  // not altered.
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(error_text(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(folder.string() + " is not a folder");
  if (info.st_uid != ::geteuid()) return std::unexpected(folder.string() + " belongs to another user");
  // A single group or other bit is enough: 0755 & 0077 leaves 0055, so the folder is set to 0700.
  if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return std::unexpected(error_text(errno));
  base::remove_stale_atomic_temporaries(folder);
  return std::shared_ptr<ChatLog>(new ChatLog(folder / "chat.jsonl"));
}

std::uint64_t ChatLog::line_count() {
  std::lock_guard lock(mutex_);
  return line_count_;
}

// Takes no lock itself, because compact calls it with mutex_ held and that mutex is not recursive.
// A missing file counts as opened and empty; another open failure leaves `opened` false, and the
// callers then leave the count and the file alone.
ChatLog::Restored ChatLog::read_file() {
  Restored restored;
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      restored.opened = restored.missing = true;
      return restored;
    }
    logger.warn("daemon chat_log: open {} failed: {}", path_.string(), error_text(errno));
    return restored;
  }
  restored.opened = true;
  std::uint64_t number = 0;
  std::string pending;
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Numbers start at 0 and include blank and bad lines, so a logged number points at a place in
    // the file.
    const std::uint64_t this_line = number++;
    if (!base::is_valid_utf8(line)) {
      logger.warn("daemon chat_log: read line {}: stream did not contain valid UTF-8", this_line);
      return;
    }
    if (base::trim_white_space(line).empty()) return;
    auto message = read_chat_message(line);
    if (!message) {
      logger.debug("daemon chat_log: skip bad line {}: {}", this_line, message.error());
      return;
    }
    restored.lines.push_back(std::move(*message));
    // Trimming waits until 401 messages are held and then drops the oldest 201, which bounds
    // memory without shifting the vector for each line past 200. `good` still counts the dropped
    // ones.
    if (restored.lines.size() > 2 * keep) restored.lines.erase(restored.lines.begin(), restored.lines.end() - keep);
    ++restored.good;
  };
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A read error that would repeat ends the restore with what we have.
      logger.warn("daemon chat_log: read line {}: {}", number, error_text(errno));
      break;
    }
    if (n == 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    // A read can end in the middle of a line, so the text is consumed just up to its last line
    // feed: of "ab", a line feed and "cd", "ab" is taken and "cd" waits for more. The views given
    // to take point into pending, so the erase must come after the loop.
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      take(std::string_view(pending).substr(start, end - start));
    pending.erase(0, start);
  }
  // Text after the last line feed is still tried as a line; a half-written one fails to parse and
  // is skipped.
  if (!pending.empty()) take(pending);
  ::close(fd);
  if (restored.lines.size() > keep) restored.lines.erase(restored.lines.begin(), restored.lines.end() - keep);
  return restored;
}

std::vector<ChatMessage> ChatLog::restore() {
  Restored restored = read_file();
  if (!restored.opened) return {};
  {
    std::lock_guard lock(mutex_);
    // With 500 good lines on file, 200 are returned but the count is 500, so 300 more successful
    // appends start a compaction.
    line_count_ = restored.good;
  }
  if (restored.missing) return {};
  logger.info("daemon chat_log: restored {} message(s) from {}", restored.lines.size(), path_.string());
  return std::move(restored.lines);
}

void ChatLog::append(const ChatMessage& message) {
  std::string line;
  try {
    line = chat_message_json(message) + "\n";
  } catch (const std::exception& error) {
    logger.warn("daemon chat_log: serialize failed: {}", error.what());
    return;
  }
  std::lock_guard lock(mutex_);
  if (auto written = base::append_lines(path_, line, file_mode); !written) {
    if (written.error().opening)
      logger.warn("daemon chat_log: open append {}: {}", path_.string(), written.error().code.message());
    else
      logger.warn("daemon chat_log: append failed: {}", written.error().code.message());
    return;
  }
  // Stops at the maximum, since wrapping to 0 would put compaction off.
  if (line_count_ != UINT64_MAX) ++line_count_;
  // The test is not for equality, because a restored count may already be past 800.
  if (line_count_ >= compact_at) compact();
}

void ChatLog::compact() {
  // restore would lock mutex_ a second time, so the reader is called directly.
  Restored restored = read_file();
  if (!restored.opened) return;
  line_count_ = restored.good;
  if (!restored.missing) logger.info("daemon chat_log: restored {} message(s) from {}", restored.lines.size(), path_.string());
  std::string text;
  for (const ChatMessage& message : restored.lines) {
    try {
      text += chat_message_json(message) + "\n";
    } catch (const std::exception& error) {
      logger.warn("daemon chat_log: compact serialize: {}", error.what());
    }
  }
  // The text holds parsed messages alone, so blank and bad lines vanish with the rewrite. If the
  // write fails, the count stays at the good lines just read, and while that is 799 or more the
  // next successful append tries again.
  if (auto written = base::write_file_atomically(path_, text, file_mode); !written) {
    logger.warn("daemon chat_log: compact: {}", written.error().message);
    return;
  }
  line_count_ = restored.lines.size();
  logger.info("daemon chat_log: compacted to {} message(s)", line_count_);
}

}  // namespace tolvane::daemon
