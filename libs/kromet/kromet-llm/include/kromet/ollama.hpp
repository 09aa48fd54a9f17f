// The forge's own client for a local Ollama server: the records read from
// its replies, the backend interface the forge talks through, and
// `OllamaClient`. Calls return deferred work: the library starts no
// threads, the caller runs each task on its own worker.
#pragma once

#include "kromet/forge_error.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kromet {

// ---- reply records ----

struct ChatMessage {
  std::string content;
  std::optional<std::string> thinking;
  bool operator==(const ChatMessage&) const = default;
};

struct ChatResponse {
  ChatMessage message;
  std::optional<std::string> done_reason;
  std::optional<std::uint32_t> eval_count;
  std::optional<std::uint64_t> total_duration;  // nanoseconds
  bool operator==(const ChatResponse&) const = default;
};

struct TagDetails {
  std::string format;
  std::string parameter_size;
  bool operator==(const TagDetails&) const = default;
};

struct TagModel {
  std::string name;
  TagDetails details;
  std::vector<std::string> capabilities;
  bool operator==(const TagModel&) const = default;
};

struct TagsResponse {
  std::vector<TagModel> models;
  bool operator==(const TagsResponse&) const = default;
};

struct RecordError {
  std::string message;
  std::uint64_t line = 0;  // 0 when read from a parsed value
  std::uint64_t column = 0;
};

// From the parsed body; a key given twice has already kept its last value.
std::expected<ChatResponse, RecordError> read_chat_response(const nlohmann::json& value);
// From the body text: exactly one JSON value; a key given twice fails.
std::expected<TagsResponse, RecordError> read_tags_response(std::string_view text);
// The string elements of `capabilities`, or nothing; never fails.
std::vector<std::string> read_show_capabilities(const nlohmann::json& value);
// The `version` text, "unknown" when the value has none; fails only when
// the body is not one JSON value.
std::expected<std::string, RecordError> read_version(std::string_view text);
// Millions of parameters from texts like "7.6B" or "494M"; unreadable
// sizes sort last (the largest value).
std::uint64_t parameter_size_key(const TagModel& model);

// ---- the backend interface ----

enum class Role : std::uint8_t { System = 0, User = 1, Assistant = 2 };

struct ForgeMessage {
  Role role = Role::User;
  std::string content;
  std::vector<std::string> images;  // base64 PNG texts
  bool operator==(const ForgeMessage&) const = default;
};

struct ForgeChatRequest {
  std::string model;
  std::vector<ForgeMessage> messages;
  float temperature = 0;
  std::optional<std::int64_t> seed;
  std::optional<std::uint32_t> num_ctx;
  std::uint32_t num_predict = 0;
  bool think = false;
  std::optional<nlohmann::json> format;
};

struct StopReason {
  enum class Kind : std::uint8_t { Stop, Length, Refusal, Other };
  Kind kind = Kind::Stop;
  std::string text;  // Other only
  bool operator==(const StopReason&) const = default;
};

StopReason stop_reason_from_done(const std::optional<std::string>& done_reason);

struct ForgeChatReply {
  ChatMessage message;
  StopReason stop_reason;
  std::optional<std::uint32_t> eval_count;
  std::optional<std::uint64_t> duration_ms;
};

struct ModelInfo {
  std::string name;
  std::string format;
  std::string parameter_size;
  std::vector<std::string> capabilities;
  bool operator==(const ModelInfo&) const = default;
};

template <class T>
using ForgeResult = std::expected<T, ForgeError>;

// Work that has not started: run() performs it on the caller's thread and
// may block for as long as the call's time limit.
template <class T>
class ForgeTask {
 public:
  explicit ForgeTask(std::function<ForgeResult<T>()> work) : work_(std::move(work)) {}
  ForgeResult<T> run() const { return work_(); }

 private:
  std::function<ForgeResult<T>()> work_;
};

class ChatBackend {
 public:
  virtual ~ChatBackend() = default;
  virtual std::string name() const = 0;
  virtual ForgeTask<ForgeChatReply> chat(const ForgeChatRequest& request) const = 0;
  virtual ForgeTask<std::vector<ModelInfo>> list_models() const = 0;
  virtual ForgeTask<std::string> version() const = 0;
};

struct OllamaLimits {
  std::chrono::milliseconds request{600000};  // a whole call, connecting included
  std::chrono::milliseconds version{5000};
  std::uint64_t max_reply_bytes = 32u << 20;  // a longer body is a transfer error
};

// The JSON body of one chat turn, as `chat` sends it (compact, keys sorted).
std::string chat_request_body(const ForgeChatRequest& request);

class OllamaClient final : public ChatBackend {
 public:
  explicit OllamaClient(std::string base_url, OllamaLimits limits = {});

  const std::string& base_url() const { return base_url_; }
  std::string url(std::string_view path) const;

  std::string name() const override { return "ollama"; }
  ForgeTask<ForgeChatReply> chat(const ForgeChatRequest& request) const override;
  ForgeTask<std::vector<ModelInfo>> list_models() const override;
  ForgeTask<std::string> version() const override;

 private:
  std::string base_url_;
  OllamaLimits limits_;
};

}  // namespace kromet
