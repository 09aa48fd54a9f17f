// Anthropic Messages request: the body and the beta names. Pure, no I/O.
#include "nuvix_providers/anthropic.hpp"

#include "json_read.hpp"

namespace nuvix_providers {

using namespace nuvix_ai;
namespace jr = json_read;

namespace {

// Builds the JSON body of an Anthropic Messages request and the list of beta names that goes with
// it. System messages are gathered into the top-level system member, the other messages become
// user and assistant turns whose parts pass through part_block, and the tools follow. The thinking
// option and the cache marks steer both the body and the beta list, so both functions must be
// given the same request for the two to agree.
bool thinking_enabled(const AiRequest& r) {
  if (!r.options || !r.options->is_object()) return false;
  const Json* v = jr::member(*r.options, "enableThinking");
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Needs r.options to be set, since it is dereferenced unchecked; the request builder calls this
// only after thinking_enabled has returned true.
std::int64_t thinking_budget(const AiRequest& r) {
  const Json* v = jr::member(*r.options, "thinkingBudgetTokens");
  if (v != nullptr && v->is_number_integer()) {
    // An unsigned value above INT64_MAX does not fit the signed result, so it gets the default of
    // 10000 like a missing or non-integer one.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 10000;
    return v->get<std::int64_t>();
  }
  return 10000;
}

// The branch is picked at compile time for each alternative of ContentPart. The last one takes
// whatever the others leave and reads its text member, so a new kind of part needs its own branch
// above it.
Json part_block(const ContentPart& part) {
  return std::visit(
      [](const auto& p) -> Json {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, TextPart>) {
          return {{"type", "text"}, {"text", p.text}};
        } else if constexpr (std::is_same_v<T, ImagePart>) {
          return {{"type", "image"},
                  {"source", {{"type", "base64"}, {"media_type", p.media_type}, {"data", base64_encode(p.data)}}}};
        } else if constexpr (std::is_same_v<T, ImageUrlPart>) {
          return {{"type", "image"}, {"source", {{"type", "url"}, {"url", p.url}}}};
        } else if constexpr (std::is_same_v<T, ToolUsePart>) {
          // The input was stored as JSON text and must go out as JSON, not as a quoted string.
          // Text that does not parse is sent as an empty object.
          auto input = jr::parse(p.input);
          return {{"type", "tool_use"}, {"id", p.id}, {"name", p.name},
                  {"input", input ? std::move(*input) : Json::object()}};
        } else if constexpr (std::is_same_v<T, ToolResultPart>) {
          Json b = {{"type", "tool_result"}, {"tool_use_id", p.tool_use_id}, {"content", p.content}};
          if (p.is_error) b["is_error"] = true;
          return b;
        } else {
          return {{"type", "thinking"}, {"thinking", p.text}};
        }
      },
      part);
}

}  // namespace

Json cache_control_json(CacheControl control) {
  // The ttl is written for OneHour alone; without it the service applies its own default lifetime.
  if (control == CacheControl::OneHour) return {{"type", "ephemeral"}, {"ttl", "1h"}};
  return {{"type", "ephemeral"}};
}

Json anthropic_request_body(const AnthropicProvider& provider, const AiRequest& r, bool stream) {
  const ProviderConfig& config = provider.config();
  const bool thinking = thinking_enabled(r);
  Json body = Json::object();
  body["model"] = r.model.value_or(config.model);
  body["max_tokens"] = r.max_tokens.value_or(config.max_tokens);
  // Thinking does not go together with a changed temperature in this API, so the member is left
  // out even when the request sets one.
  if (!thinking) body["temperature"] = jr::finite_or_null(r.temperature.value_or(config.temperature));
  if (r.top_p) body["top_p"] = jr::finite_or_null(*r.top_p);
  if (r.top_k) body["top_k"] = *r.top_k;
  if (r.stop_sequences) body["stop_sequences"] = *r.stop_sequences;
  if (stream) body["stream"] = true;

  // These point into r.messages, which must stay unchanged until the system member is built.
  std::vector<const AiMessage*> systems;
  bool any_marked = false;
  for (const AiMessage& m : r.messages)
    if (m.role == MessageRole::System) {
      systems.push_back(&m);
      // One marked message switches the whole system prompt to block form, because a plain string
      // has no place for cache_control. This looks only for the option; message_cache_control
      // later decides for each block whether a mark is written.
      if (jr::member(m.options, "cacheControl") != nullptr) any_marked = true;
    }
  if (!systems.empty()) {
    if (any_marked) {
      Json blocks = Json::array();
      for (const AiMessage* m : systems) {
        Json block = {{"type", "text"}, {"text", message_text(*m)}};
        if (auto cc = message_cache_control(*m)) block["cache_control"] = cache_control_json(*cc);
        blocks.push_back(std::move(block));
      }
      body["system"] = std::move(blocks);
    } else {
      std::string text;
      for (std::size_t i = 0; i < systems.size(); ++i) {
        // The newline goes between texts only: "A" and "B" become "A\nB", and a single message is
        // left as it is.
        if (i > 0) text += '\n';
        text += message_text(*systems[i]);
      }
      body["system"] = std::move(text);
    }
  }

  Json messages = Json::array();
  for (const AiMessage& m : r.messages) {
    if (m.role == MessageRole::System) continue;
    Json content = Json::array();
    if (m.role == MessageRole::Tool) {
      // A tool message keeps its result in fields of its own, so it is wrapped as a part to share
      // part_block's layout.
      content.push_back(part_block(ToolResultPart{m.tool_use_id, m.tool_content, m.is_error}));
    } else {
      for (const ContentPart& part : m.content) content.push_back(part_block(part));
    }
    // The mark belongs to a content block, not to the message, so it goes on the last one and
    // covers what comes before it. The empty check must come first, as back() on an empty array is
    // undefined.
    if (auto cc = message_cache_control(m); cc && !content.empty() && content.back().is_object())
      content.back()["cache_control"] = cache_control_json(*cc);
    // Only two roles exist here, so tool results travel as user turns. Neighbours with the same
    // role are not merged.
    messages.push_back({{"role", m.role == MessageRole::Assistant ? "assistant" : "user"}, {"content", std::move(content)}});
  }
  body["messages"] = std::move(messages);

  if (!r.tools.empty()) {
    Json tools = Json::array();
    for (const ToolDefinition& t : r.tools) {
      Json tool = {{"name", t.name}, {"description", t.description}, {"input_schema", schema_to_json(t.input_schema)}};
      if (t.cache_control) tool["cache_control"] = cache_control_json(*t.cache_control);
      tools.push_back(std::move(tool));
    }
    body["tools"] = std::move(tools);
  }
  if (thinking) body["thinking"] = {{"type", "enabled"}, {"budget_tokens", thinking_budget(r)}};
  return body;
}

std::vector<std::string> anthropic_betas(const AiRequest& r) {
  std::vector<std::string> betas;
  if (thinking_enabled(r)) betas.emplace_back("interleaved-thinking-2025-05-14");
  bool one_hour = false;
  // Covers system messages as well. An empty optional never equals OneHour, so unmarked messages
  // do not count, and the flag keeps the name from being listed twice.
  for (const AiMessage& m : r.messages)
    if (message_cache_control(m) == CacheControl::OneHour) one_hour = true;
  for (const ToolDefinition& t : r.tools)
    if (t.cache_control == CacheControl::OneHour) one_hour = true;
  if (one_hour) betas.emplace_back("extended-cache-ttl-2025-04-11");
  return betas;
}

}  // namespace nuvix_providers
