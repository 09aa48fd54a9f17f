// A role's model call as the companion's threads make it: a request of
// plain texts (with the prompt-cache mark, the output limit, the thinking
// switch and a time-out), the reply they read back, and the conversion of
// the one into the provider library's request for a given provider kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nuvix_ai/records.hpp>

#include "ai/ai_roles.hpp"

namespace tolvane::ai {

enum class MessageRole : std::uint8_t { System, User, Assistant };

struct RoleMessage {
  std::string text;
  bool cache = false;  // carry the provider's ephemeral prompt-cache mark
  MessageRole role = MessageRole::User;
};

// Whole seconds and nanoseconds, as wide as a caller may write them; a
// time-out the clock cannot add means no time-out.
struct RoleTimeout {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

struct RoleRequest {
  std::string model;
  std::vector<RoleMessage> messages;
  RoleTimeout timeout;           // complete only
  std::uint32_t max_tokens = 0;  // 0: no limit is sent
  float temperature = 0.0f;
  bool no_thinking = false;
};

struct ReplyUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_read_tokens = 0;
  std::uint32_t cache_write_tokens = 0;
  bool operator==(const ReplyUsage&) const = default;
};

struct RoleReply {
  std::string text;      // the text blocks, end to end
  std::string thinking;  // the thinking blocks, one line break between them
  std::string finish_reason;  // stop, length, tool_call, content_filter, error, unknown
  std::string model;     // the reply's, else the request's
  std::uint64_t reply_bytes = 0;  // the reply's JSON form, for the spend
  std::optional<ReplyUsage> usage;
};

// The library's request for a provider of `kind`: one text message per
// role message (cache-marked where asked), the model, the temperature
// unless the model refuses one, the output limit when set, and the kind's
// thinking, context-size and prompt-caching options.
nuvix_ai::AiRequest role_request_convert(const RoleRequest& request, ProviderKind kind);

// The Ollama context size: OLLAMA_NUM_CTX from the environment, 16384 when
// it is unset or not an unsigned 32-bit decimal number.
std::uint32_t ollama_context_size();

// The time-out as the handle's calls take it: rounded up to whole
// milliseconds, and the largest duration (no time-out) when it is too
// long for the clock.
std::chrono::milliseconds role_timeout_duration(RoleTimeout timeout);

// The reply as the companion reads it; `asked_model` names it when the
// reply itself names no model.
RoleReply role_reply_from(const nuvix_ai::AiResponse& response, std::string_view asked_model);

}  // namespace tolvane::ai
