// The companion's conversation on disk: chat.jsonl in its folder, one JSON
// object per line, appended as each line is posted, read back (newest 200)
// at start, and rewritten with its newest 200 lines once 800 accumulate.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_text.hpp"

namespace tolvane::daemon {

enum class ChatSpeaker { User, Daemon, System, Tool };

struct ChatAction;

struct ChatMessage {
  std::string id;  // lower-case hyphenated UUID
  std::chrono::sys_time<std::chrono::nanoseconds> at;
  ChatSpeaker speaker = ChatSpeaker::System;
  std::string body;
  std::optional<std::string> trigger;
  bool resolved = false;
  std::string consent;     // empty: none
  bool untrusted = false;  // the body holds words from outside this computer
  // The buttons the line offers; kept in memory only, never in the file.
  std::vector<std::shared_ptr<const ChatAction>> actions;
};

// A line the companion makes now, with a fresh version-4 id.
ChatMessage new_chat_message(ChatSpeaker speaker, std::string body);
std::string new_uuid_v4();

// One chat.jsonl line (without its line feed), keys in the file's order.
std::string chat_message_json(const ChatMessage& message);
// Reads one line; the error names the broken rule.
std::expected<ChatMessage, std::string> read_chat_message(std::string_view line);

using ::tolvane::parse_rfc3339;
using ::tolvane::rfc3339_utc;

// Shared by the worker, the main loop, the action workers and the
// summariser; all file work runs on the calling thread.
class ChatLog {
public:
  // Creates `folder` (with parents) and points the log at its chat.jsonl.
  static std::expected<std::shared_ptr<ChatLog>, std::string> open(const std::filesystem::path& folder);
  // The private fallback when the companion's folder is unusable:
  // $XDG_RUNTIME_DIR/tolvane/, made 0700 and refused when it is a link or
  // another user's. Fails when there is no runtime folder.
  static std::expected<std::shared_ptr<ChatLog>, std::string> open_private_fallback();

  // The newest 200 good lines, oldest first; sets the line count.
  std::vector<ChatMessage> restore();
  // Writes one line; failures are logged, never returned. Compacts once the
  // count reaches 800.
  void append(const ChatMessage& message);

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t line_count();

  static constexpr std::size_t keep = 200;
  static constexpr std::uint64_t compact_at = 800;

private:
  explicit ChatLog(std::filesystem::path path) : path_(std::move(path)) {}
  struct Restored {
    bool opened = false;
    bool missing = false;
    std::vector<ChatMessage> lines;
    std::uint64_t good = 0;
  };
  Restored read_file();  // the caller holds the lock when it must
  void compact();        // lock held

  std::filesystem::path path_;
  // One hold covers an append and the compaction it sets off, so no line
  // can land between a compaction's read and its rename.
  std::mutex mutex_;
  std::uint64_t line_count_ = 0;
};

}  // namespace tolvane::daemon
