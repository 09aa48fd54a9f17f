// The request conversion per provider kind (the Anthropic thinking budget
// is the one rule with arithmetic in it) and the reading of a reply.
#include "ai/role_request.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "ai/model_facts.hpp"
#include "base/env.hpp"
#include "base/json.hpp"

namespace tolvane::ai {
namespace {

// Turns a role's plain-text request into the provider library's request, and the library's reply
// back into plain texts, a finish word and a byte count. role_request_convert copies the messages
// first and then sets the options of the provider kind, where the Anthropic branch may replace the
// output limit set just before. role_reply_from walks the content blocks for the texts, then has
// reply_json_bytes build the reply again as JSON only to measure it. No function here keeps state
// between calls.
constexpr std::uint32_t default_ollama_context = 16384;

// The Anthropic thinking budget and the output limit sent beside it. The
// budget is half the limit, at least 1024 and at most 10000; the limit
// must stay above the budget, so a small one grows to the budget plus 1024.
constexpr std::uint32_t thinking_budget_cap = 10000;
constexpr std::uint32_t thinking_budget_floor = 1024;

// The switch has no default, so a compiler that warns about switches can point at a role added
// later. A value outside the enum goes out as User.
nuvix_ai::MessageRole library_role(MessageRole role) {
  switch (role) {
    case MessageRole::System: return nuvix_ai::MessageRole::System;
    case MessageRole::User: return nuvix_ai::MessageRole::User;
    case MessageRole::Assistant: return nuvix_ai::MessageRole::Assistant;
  }
  return nuvix_ai::MessageRole::User;
}

// The views point at string literals and so stay valid for good.
std::string_view finish_reason_word(nuvix_ai::StopReason reason) {
  switch (reason) {
    case nuvix_ai::StopReason::EndTurn: return "stop";
    case nuvix_ai::StopReason::MaxTokens: return "length";
    case nuvix_ai::StopReason::ToolUse: return "tool_call";
    case nuvix_ai::StopReason::ContentFilter: return "content_filter";
    case nuvix_ai::StopReason::Other: return "unknown";
  }
  return "unknown";
}

// One content block in the reply's JSON form.
nlohmann::json block_json(const nuvix_ai::ContentPart& part) {
  // The lambda names its return type because the branches return braced lists, which have no type
  // to deduce. The last branch takes each alternative not named before it: a new one with a text
  // member would be written as thinking, one without would not compile.
  return std::visit(
      [](const auto& p) -> nlohmann::json {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, nuvix_ai::TextPart>) {
          return {{"type", "text"}, {"text", p.text}};
        } else if constexpr (std::is_same_v<T, nuvix_ai::ImagePart>) {
          // Base64 writes four characters for three bytes, so an image of 3,000 bytes adds 4,000
          // to the size of the reply.
          return {{"type", "image"}, {"data", nuvix_ai::base64_encode(p.data)}, {"mime_type", p.media_type}};
        } else if constexpr (std::is_same_v<T, nuvix_ai::ImageUrlPart>) {
          return {{"type", "image_url"}, {"url", p.url}};
        } else if constexpr (std::is_same_v<T, nuvix_ai::ToolUsePart>) {
          // The arguments as the model wrote them: a JSON value when they
          // read as one, else the text.
          auto arguments = json::read(p.input);
          // The choice changes the count: {"a":1} nested as an object takes 7 bytes, while as a
          // string its outer quotes and two escapes would make it 11.
          return {{"type", "tool_call_content"},
                  {"id", p.id},
                  {"name", p.name},
                  {"arguments", arguments ? std::move(*arguments) : nlohmann::json(p.input)}};
        } else if constexpr (std::is_same_v<T, nuvix_ai::ToolResultPart>) {
          return {{"type", "tool_result_content"},
                  {"tool_call_id", p.tool_use_id},
                  {"content", p.content},
                  {"is_error", p.is_error}};
        } else {
          return {{"type", "thinking"}, {"text", p.text}};
        }
      },
      part);
}

std::uint64_t reply_json_bytes(const nuvix_ai::AiResponse& response, std::string_view finish_reason) {
  nlohmann::json form = {{"id", response.id},
                         {"content", nlohmann::json::array()},
                         {"model", response.model},
                         {"finish_reason", finish_reason}};
  for (const auto& part : response.content) form["content"].push_back(block_json(part));
  // Without usage the key is left out altogether, so such a reply measures shorter than one whose
  // counts are zero.
  if (response.usage)
    form["usage"] = {{"prompt_tokens", response.usage->input_tokens},
                     {"completion_tokens", response.usage->output_tokens},
                     {"total_tokens", response.usage->total_tokens},
                     {"cache_read_tokens", response.usage->cache_read_tokens},
                     {"cache_write_tokens", response.usage->cache_creation_tokens}};
  return json::write(form, json::Layout::Compact).size();
}

}  // namespace

std::uint32_t ollama_context_size() {
  const auto value = prefixed_env_var("OLLAMA_NUM_CTX");
  if (!value) return default_ollama_context;
  std::string_view digits = *value;
  // std::from_chars takes no plus sign, so a single one is removed here: +8192 gives 8192, while
  // ++8192 falls back to the default.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t size = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  // The end check refuses trailing characters: 8192k parses up to the k and would otherwise pass
  // as 8192. 4294967296 is out of range and -1 is no unsigned number, so both give the default; 0
  // is accepted as it stands.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return default_ollama_context;
  return size;
}

nuvix_ai::AiRequest role_request_convert(const RoleRequest& request, ProviderKind kind) {
  nuvix_ai::AiRequest out;
  for (const RoleMessage& message : request.messages) {
    nuvix_ai::AiMessage converted;
    converted.role = library_role(message.role);
    converted.content.push_back(nuvix_ai::TextPart{message.text});
    // The mark goes on after the role and text are set, because the call takes the message over
    // and its result replaces it.
    if (message.cache) converted = nuvix_ai::with_cache_control(std::move(converted), nuvix_ai::CacheControl::Ephemeral);
    out.messages.push_back(std::move(converted));
  }
  out.model = request.model;
  if (!model_drops_temperature(request.model)) out.temperature = request.temperature;
  if (request.max_tokens > 0) out.max_tokens = request.max_tokens;

  nlohmann::json options = nlohmann::json::object();
  switch (kind) {
    // The key is sent both ways: no_thinking writes an explicit false here, whereas the Anthropic
    // branch then sends no option at all.
    case ProviderKind::Local: options["think"] = !request.no_thinking; break;
    case ProviderKind::Ollama:
      options["think"] = !request.no_thinking;
      options["numCtx"] = ollama_context_size();
      break;
    case ProviderKind::Anthropic:
      if (request.no_thinking) break;
      options["enableThinking"] = true;
      // With no limit there is nothing to halve, so the budget takes the cap and the output limit
      // stays unset.
      if (request.max_tokens == 0) {
        options["thinkingBudgetTokens"] = thinking_budget_cap;
        out.max_tokens.reset();
      } else {
        const std::uint32_t half = request.max_tokens / 2;
        // A limit of 1000 has half 500 and gets 1024; 4096 gets 2048; 30000 has half 15000 and
        // gets 10000.
        const std::uint32_t budget = std::min(half > thinking_budget_floor ? half : thinking_budget_floor,
                                              thinking_budget_cap);
        options["thinkingBudgetTokens"] = budget;
        // Only limits up to 1024 fail the comparison, and their budget is 1024, so the sum is 2048
        // and cannot overflow. A limit of 1025 is sent unchanged.
        out.max_tokens = request.max_tokens > budget ? request.max_tokens : budget + 1024;
      }
      break;
    case ProviderKind::OpenRouter: options["promptCaching"] = true; break;
    case ProviderKind::Hosted:
    case ProviderKind::OpenAI:
    case ProviderKind::Bedrock: break;
  }
  // Hosted, OpenAI, Bedrock and Anthropic without thinking leave the object empty, and the request
  // then carries no options.
  if (!options.empty()) out.options = std::move(options);
  return out;
}

std::chrono::milliseconds role_timeout_duration(RoleTimeout timeout) {
  using std::chrono::milliseconds;
  // Room is left for the nanoseconds (at most 4,295 ms of them).
  constexpr auto most_seconds = static_cast<std::uint64_t>(milliseconds::max().count() / 1000 - 10);
  // This test must come before the cast and the multiplication below, which could overflow for
  // larger values.
  if (timeout.seconds >= most_seconds) return milliseconds::max();
  const auto whole = static_cast<milliseconds::rep>(timeout.seconds) * 1000;
  // Adding 999,999 before the division rounds up: 1 s and 1 ns become 1001 ms. The ull suffix
  // makes the sum 64-bit, so nanoseconds near the 32-bit limit do not wrap.
  return milliseconds(whole + static_cast<milliseconds::rep>((timeout.nanoseconds + 999'999ull) / 1'000'000ull));
}

RoleReply role_reply_from(const nuvix_ai::AiResponse& response, std::string_view asked_model) {
  RoleReply reply;
  bool first_thought = true;
  for (const auto& part : response.content) {
    if (const auto* text = std::get_if<nuvix_ai::TextPart>(&part)) {
      reply.text += text->text;
    } else if (const auto* thought = std::get_if<nuvix_ai::ThinkingPart>(&part)) {
      // A flag is used rather than a test for empty text, so an empty first thought still counts:
      // "" and "b" give a line break and then b.
      if (!first_thought) reply.thinking += '\n';
      reply.thinking += thought->text;
      first_thought = false;
    }
  }
  reply.finish_reason = finish_reason_word(response.stop_reason);
  reply.model = response.model.empty() ? std::string(asked_model) : response.model;
  // The finish word must be set before this call. The measured form holds the model as the reply
  // gave it, even when reply.model was filled from asked_model, and also the blocks that the loop
  // passed over.
  reply.reply_bytes = reply_json_bytes(response, reply.finish_reason);
  if (response.usage)
    reply.usage = ReplyUsage{response.usage->input_tokens, response.usage->output_tokens,
                             response.usage->cache_read_tokens, response.usage->cache_creation_tokens};
  return reply;
}

}  // namespace tolvane::ai
