// Provider-neutral chat records: what a caller hands to a model provider
// (request, messages, content parts, tools) and what comes back (a whole
// reply or a sequence of stream events), plus the provider configuration.
// Every record is a plain value; JSON members come out sorted by name.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuvix_ai {

// The default nlohmann object keeps its members sorted by name, which is the
// order every JSON object of this library is written in.
using Json = nlohmann::json;

enum class CacheControl { Ephemeral, OneHour };

struct TextPart {
  std::string text;
};
struct ImagePart {
  std::string data;  // raw bytes
  std::string media_type;
};
struct ImageUrlPart {
  std::string url;
};
struct ToolUsePart {
  std::string id;
  std::string name;
  std::string input;  // arguments as JSON text, never parsed here
};
struct ToolResultPart {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
};
struct ThinkingPart {
  std::string text;
};

using ContentPart =
    std::variant<TextPart, ImagePart, ImageUrlPart, ToolUsePart, ToolResultPart, ThinkingPart>;

enum class MessageRole { System, User, Assistant, Tool };

// One message of a conversation, tagged by its role. System, User and
// Assistant use `content`; Tool uses `tool_use_id`, `tool_content` and
// `is_error`. `options` is a JSON object of per-message hints
// ("cacheControl").
struct AiMessage {
  MessageRole role = MessageRole::User;
  std::vector<ContentPart> content;
  std::string tool_use_id;
  std::string tool_content;
  bool is_error = false;
  Json options = Json::object();

  static AiMessage system(std::string text);
  static AiMessage user(std::string text);
  static AiMessage user_parts(std::vector<ContentPart> parts);
  static AiMessage assistant(std::vector<ContentPart> parts);
  static AiMessage tool(std::string tool_use_id, std::string content, bool is_error = false);
};

struct PropertySchema {
  std::string schema_type;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> enum_values;
  std::vector<PropertySchema> items;  // zero or one element: the optional item schema
  std::optional<std::map<std::string, PropertySchema>> properties;
  std::optional<std::vector<std::string>> required;
  std::optional<Json> default_value;
};

struct ToolInputSchema {
  std::string schema_type = "object";
  std::optional<std::string> description;
  std::map<std::string, PropertySchema> properties;
  std::vector<std::string> required;
  std::optional<bool> additional_properties;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  ToolInputSchema input_schema;
  bool strict = false;
  std::optional<CacheControl> cache_control;
};

struct AiRequest {
  std::vector<AiMessage> messages;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> stop_sequences;
  std::vector<ToolDefinition> tools;
  std::optional<Json> options;
  std::optional<std::uint32_t> max_tokens;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::uint32_t> top_k;
};

struct AiUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t cache_read_tokens = 0;
  std::uint32_t cache_creation_tokens = 0;
  bool operator==(const AiUsage&) const = default;
};

enum class StopReason { EndTurn, MaxTokens, ToolUse, ContentFilter, Other };

struct AiResponse {
  std::string id;
  std::vector<ContentPart> content;
  std::string model;
  std::optional<AiUsage> usage;
  StopReason stop_reason = StopReason::Other;
};

// Stream events, one item of a streamed reply each.
struct TextDelta {
  std::string text;
};
struct ToolUseStart {
  std::string id;
  std::string name;
};
struct ToolInputDelta {
  std::string id;
  std::string partial_json;
};
struct ToolUseEnd {
  std::string id;
};
struct ThinkingStart {
  std::uint32_t index = 0;
};
struct ThinkingDelta {
  std::string text;
};
struct ThinkingEnd {
  std::uint32_t index = 0;
};
struct Usage {
  AiUsage usage;
};
struct Done {
  AiResponse response;
};
// An error the server reported inside the stream: the outcome of the reply
// it came in. A Messages stream reads on after it (the server may start
// another reply); the OpenAI-compatible and Ollama streams end with it.
struct StreamError {
  std::string message;
  std::optional<std::string> kind;
};

using StreamEvent = std::variant<TextDelta, ToolUseStart, ToolInputDelta, ToolUseEnd,
                                 ThinkingStart, ThinkingDelta, ThinkingEnd, Usage, Done,
                                 StreamError>;

// A credential text. It prints as "***" wherever it is streamed or shown,
// so a log line, an error or a test failure never carries it; the value
// itself is read only where a request is signed or a header is set.
class Secret {
public:
  Secret() = default;
  Secret(std::string value) : value_(std::move(value)) {}
  Secret(const char* value) : value_(value) {}

  const std::string& reveal() const { return value_; }
  bool empty() const { return value_.empty(); }
  static constexpr std::string_view shown = "***";

  bool operator==(const Secret&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Secret&) { return out << shown; }

private:
  std::string value_;
};

struct AwsCredentials {
  std::optional<Secret> access_key;
  std::optional<Secret> secret_key;
  std::optional<Secret> session_token;
  std::string region;
  bool use_default_provider = false;
};
struct ApiKey {
  Secret key;
};
struct NoCredentials {};

// Secrets live here; they go to request headers only.
using ProviderCredentials = std::variant<ApiKey, AwsCredentials, NoCredentials>;

struct ProviderConfig {
  ProviderConfig(std::string model_name, ProviderCredentials creds)
      : model(std::move(model_name)), credentials(std::move(creds)) {}

  std::string model;
  std::vector<std::uint16_t> retry_statuses{429, 500, 502, 503, 504};
  std::chrono::milliseconds initial_backoff{1000};
  std::chrono::milliseconds max_backoff{30000};
  double backoff_factor = 2.0;
  unsigned max_retries = 3;
  std::optional<std::string> base_url;
  ProviderCredentials credentials;
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds request_timeout{300000};
  double temperature = 0.7;
  std::uint32_t max_tokens = 4096;
  std::chrono::milliseconds idle_timeout{60000};
  std::optional<std::string> organization;
  std::map<std::string, Json> extra_options;
};

// Utility operations over the records.
std::vector<ContentPart> message_parts(const AiMessage& message);
std::string message_text(const AiMessage& message);
std::vector<std::string_view> response_thinking_parts(const AiResponse& response);

struct ToolUseView {
  std::string_view id;
  std::string_view name;
  std::string_view input;
};
std::vector<ToolUseView> tool_use_parts(const std::vector<ContentPart>& content);

AiMessage with_cache_control(AiMessage message, CacheControl control);
std::optional<CacheControl> message_cache_control(const AiMessage& message);

std::string base64_encode(std::string_view bytes);

// JSON form of a tool's argument schema, shared by every provider.
Json schema_to_json(const ToolInputSchema& schema);
Json property_to_json(const PropertySchema& property);

}  // namespace nuvix_ai
