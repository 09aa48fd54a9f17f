// OpenAI chat-completions request: the body with its optional prompt-cache
// marking. Pure, no I/O.
#include "nuvix_providers/openai.hpp"

#include <algorithm>

#include "json_read.hpp"
#include "nuvix_providers/anthropic.hpp"

namespace nuvix_providers {

using namespace nuvix_ai;
namespace jr = json_read;

namespace {

// Services accept at most four cache markers per request.
constexpr std::size_t max_cache_marks = 4;

// Converts one message. Content takes one of two shapes, a plain string or an array of parts, and
// mark_cached has to cope with both.
Json message_json(const AiMessage& m) {
  switch (m.role) {
    case MessageRole::System: return {{"role", "system"}, {"content", message_text(m)}};
    // The id ties this result to the assistant call it answers.
    case MessageRole::Tool: return {{"role", "tool"}, {"tool_call_id", m.tool_use_id}, {"content", m.tool_content}};
    case MessageRole::User: {
      bool has_image = false;
      for (const auto& p : m.content)
        if (std::holds_alternative<ImagePart>(p) || std::holds_alternative<ImageUrlPart>(p)) has_image = true;
      // Without an image the content stays a plain string; the array form is used only when it is
      // needed.
      if (!has_image) return {{"role", "user"}, {"content", message_text(m)}};
      Json content = Json::array();
      // Keeps the parts in their order, so text stays next to the image it speaks of. Image bytes
      // are embedded as a data URL such as "data:image/png;base64," followed by the encoded bytes.
      for (const auto& p : m.content) {
        if (const auto* t = std::get_if<TextPart>(&p)) content.push_back({{"type", "text"}, {"text", t->text}});
        else if (const auto* u = std::get_if<ImageUrlPart>(&p))
          content.push_back({{"type", "image_url"}, {"image_url", {{"url", u->url}}}});
        else if (const auto* i = std::get_if<ImagePart>(&p))
          content.push_back({{"type", "image_url"},
                             {"image_url", {{"url", "data:" + i->media_type + ";base64," + base64_encode(i->data)}}}});
      }
      return {{"role", "user"}, {"content", std::move(content)}};
    }
    case MessageRole::Assistant: {
      Json out = {{"role", "assistant"}};
      const std::string text = message_text(m);
      // Arguments go out as the stored text, not as parsed JSON, which is the form this protocol
      // uses.
      Json calls = Json::array();
      for (const auto& p : m.content)
        if (const auto* t = std::get_if<ToolUsePart>(&p))
          calls.push_back({{"id", t->id}, {"type", "function"}, {"function", {{"name", t->name}, {"arguments", t->input}}}});
      if (calls.empty()) {
        // A message without calls has its content set even when the text is empty.
        out["content"] = text;
      } else {
        // Beside tool calls, empty text is left out, so the message may have no "content" member
        // at all.
        if (!text.empty()) out["content"] = text;
        out["tool_calls"] = std::move(calls);
      }
      return out;
    }
  }
  return Json::object();
}

// Attaches the cache marker to the last content part. A message without content, such as an
// assistant turn made of calls alone, is left as it is.
void mark_cached(Json& message, CacheControl control) {
  const auto it = message.find("content");
  if (it == message.end()) return;
  // A marker needs an object to sit on, so "hi" first becomes an array with one text part holding
  // "hi".
  if (it->is_string()) *it = Json::array({{{"type", "text"}, {"text", it->get<std::string>()}}});
  // back() must not be called on an empty array, so this test has to come before the marker is
  // set.
  if (!it->is_array() || it->empty() || !it->back().is_object()) return;
  it->back()["cache_control"] = cache_control_json(control);
}

}  // namespace

// Builds the whole body. Values in the request win over those in the provider's configuration, and
// optional settings are written only when given.
Json openai_request_body(const OpenAiProvider& provider, const AiRequest& r, bool stream) {
  const ProviderConfig& config = provider.config();
  Json body = Json::object();
  body["model"] = r.model.value_or(config.model);
  // A limit is sent in any case, taken from the configuration when the request sets none.
  body["max_tokens"] = r.max_tokens.value_or(config.max_tokens);
  if (r.temperature) body["temperature"] = jr::finite_or_null(*r.temperature);
  if (r.top_p) body["top_p"] = jr::finite_or_null(*r.top_p);
  if (r.stop_sequences) body["stop"] = *r.stop_sequences;
  bool prompt_caching = false;
  if (r.options && r.options->is_object()) {
    const Json& o = *r.options;
    if (const Json* v = jr::member(o, "frequencyPenalty")) body["frequency_penalty"] = *v;
    if (const Json* v = jr::member(o, "presencePenalty")) body["presence_penalty"] = *v;
    if (const Json* v = jr::member(o, "seed")) body["seed"] = *v;
    if (const Json* v = jr::member(o, "responseFormat"); v != nullptr && v->is_string())
      body["response_format"] = {{"type", *v}};
    // Caching is opt-in: without a boolean true here, the cache settings on messages are ignored.
    if (const Json* v = jr::member(o, "promptCaching"); v != nullptr && v->is_boolean()) prompt_caching = v->get<bool>();
  }
  if (stream) {
    body["stream"] = true;
    // Asks the server for token counts in the stream; the stream decoder turns them into its Usage
    // item.
    body["stream_options"] = {{"include_usage", true}};
  }
  std::vector<std::size_t> marked;
  if (prompt_caching)
    for (std::size_t i = 0; i < r.messages.size(); ++i)
      if (message_cache_control(r.messages[i])) marked.push_back(i);
  // Keeps the last four marks: with messages 0, 2, 3, 5, 7 and 8 marked, 0 and 2 are dropped. The
  // size test also keeps the iterator arithmetic inside the vector.
  if (marked.size() > max_cache_marks) marked.erase(marked.begin(), marked.end() - max_cache_marks);
  Json messages = Json::array();
  for (std::size_t i = 0; i < r.messages.size(); ++i) {
    // An index is in marked only if its message has a cache control, so the dereference below
    // finds a value.
    Json m = message_json(r.messages[i]);
    if (std::find(marked.begin(), marked.end(), i) != marked.end())
      mark_cached(m, *message_cache_control(r.messages[i]));
    messages.push_back(std::move(m));
  }
  body["messages"] = std::move(messages);
  if (!r.tools.empty()) {
    Json tools = Json::array();
    for (const ToolDefinition& t : r.tools) {
      Json f = {{"name", t.name}, {"description", t.description}, {"parameters", schema_to_json(t.input_schema)}};
      // Written only when set; otherwise the member is left out, not sent as false.
      if (t.strict) f["strict"] = true;
      tools.push_back({{"type", "function"}, {"function", std::move(f)}});
    }
    body["tools"] = std::move(tools);
  }
  return body;
}

}  // namespace nuvix_providers
