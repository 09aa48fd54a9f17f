// OpenAI chat-completions replies: the whole reply, usage and the streamed
// chunks. Pure conversions, no I/O.
#include "nuvix_providers/openai.hpp"

#include <unordered_map>

#include <base/white_space.hpp>

#include "json_read.hpp"
#include "sse_decoder.hpp"

namespace nuvix_providers {

using namespace nuvix_ai;
namespace jr = json_read;

namespace {

// The error of a chunk as the stream's error event: "type: message" with
// the type as its kind, like the Messages stream's. Servers that give no
// type often give a code (a number or a word); without either the type is
// "unknown_error". A bare string is the message.
StreamError stream_error_of(const Json& error) {
  std::string type = "unknown_error", message = "Unknown error";
  if (error.is_string()) {
    message = error.get<std::string>();
  } else {
    // The first usable value wins: a type, then a code in words, then a whole-number code, so a
    // code of 503 alone gives the type "503".
    if (auto t = jr::string_member(error, "type"); t && !t->empty()) type = *t;
    else if (auto c = jr::string_member(error, "code"); c && !c->empty()) type = *c;
    else if (const Json* n = jr::member(error, "code"); n != nullptr && n->is_number_integer()) type = n->dump();
    if (auto m = jr::string_member(error, "message")) message = *m;
  }
  // With type "overloaded" and message "try later" the text reads "overloaded: try later", and the
  // type is also passed on by itself.
  return StreamError{type + ": " + message, type};
}

// Shared by whole and streamed replies; a word not listed here becomes Other, so new reasons do
// not fail the reply.
StopReason finish_reason_of(const std::string& s) {
  if (s == "stop") return StopReason::EndTurn;
  if (s == "length") return StopReason::MaxTokens;
  if (s == "tool_calls") return StopReason::ToolUse;
  if (s == "content_filter") return StopReason::ContentFilter;
  return StopReason::Other;
}

}  // namespace

// Splits the prompt count so that input_tokens leaves out cached tokens, which are reported in
// fields of their own.
AiUsage openai_usage(const Json& u) {
  AiUsage usage;
  if (!jr::non_empty_object(u)) return usage;
  std::uint32_t cached = 0, written = 0;
  if (const Json* details = jr::member(u, "prompt_tokens_details"); details != nullptr && details->is_object()) {
    cached = jr::count_member(*details, "cached_tokens");
    written = jr::count_member(*details, "cache_write_tokens");
  }
  std::uint32_t input = jr::count_member(u, "prompt_tokens");
  // For 100 prompt tokens with 60 cached and 30 written, input ends as 10. Each step stops at 0
  // because the counts are unsigned and would otherwise wrap to a huge number.
  input = input > cached ? input - cached : 0;
  input = input > written ? input - written : 0;
  usage.input_tokens = input;
  usage.output_tokens = jr::count_member(u, "completion_tokens");
  // The server's own total is used, not a sum of the fields above; it is 0 if missing.
  usage.total_tokens = jr::count_member(u, "total_tokens");
  usage.cache_read_tokens = cached;
  usage.cache_creation_tokens = written;
  return usage;
}

// Only text that fails to parse is an error. Everything else is read as far as it goes, with
// missing members left at their defaults.
CompletionResult openai_decode_reply(const std::string& text) {
  auto parsed = jr::parse(text);
  if (!parsed) return std::unexpected(AiError::provider_error("openai decode: " + parsed.error()));
  const Json& v = *parsed;
  AiResponse response;
  if (!jr::non_empty_object(v)) return response;
  response.id = jr::string_or_empty(v, "id");
  response.model = jr::string_or_empty(v, "model");
  if (const Json* choices = jr::member(v, "choices"); choices != nullptr && choices->is_array() && !choices->empty()) {
    // Only the first choice is read, as AiResponse holds a single answer.
    const Json& choice = (*choices)[0];
    if (const Json* message = jr::member(choice, "message")) {
      if (auto content = jr::string_member(*message, "content"); content && !content->empty())
        response.content.push_back(TextPart{std::move(*content)});
      if (const Json* calls = jr::member(*message, "tool_calls"); calls != nullptr && calls->is_array()) {
        for (const Json& call : *calls) {
          // Starts with an empty name and "{}" as input, which remain if the call has no function
          // object or no string arguments.
          ToolUsePart part{jr::string_or_empty(call, "id"), "", "{}"};
          if (const Json* f = jr::member(call, "function"); f != nullptr && f->is_object()) {
            part.name = jr::string_or_empty(*f, "name");
            // Arguments arrive as text that holds JSON and are kept as that text, without being
            // parsed.
            if (auto args = jr::string_member(*f, "arguments")) part.input = std::move(*args);
          }
          response.content.push_back(std::move(part));
        }
      }
    }
    // A missing or null reason leaves the response's default stop reason in place.
    if (auto reason = jr::string_member(choice, "finish_reason")) response.stop_reason = finish_reason_of(*reason);
  }
  if (const Json* u = jr::member(v, "usage")) response.usage = openai_usage(*u);
  return response;
}

namespace {

// Turns server-sent events into stream items. Tool ids, the finish reason and the usage arrive in
// different chunks, so they are held in members until later chunks or the closing "[DONE]" need
// them.
class OpenAiDecoder final : public SseBodyDecoder {
public:
  OpenAiDecoder() : SseBodyDecoder("openai") {}

private:
  void on_event(const SseEvent& e, std::deque<StreamItem>& out) override {
    const std::string_view data = base::trim_white_space(e.data);
    // This end marker is not JSON, so it has to be caught before parsing.
    if (data == "[DONE]") {
      // Carries only usage and stop reason: text and tool calls have already gone out as deltas
      // and are not gathered here.
      AiResponse response;
      response.usage = last_usage_;
      // A stream that gave no finish reason is taken as a normal end of turn.
      response.stop_reason = finish_.value_or(StopReason::EndTurn);
      out.push_back(Done{std::move(response)});
      // Clears what was held for this reply, so nothing of it can leak into items decoded
      // afterwards.
      finish_.reset();
      last_usage_.reset();
      tool_ids_.clear();
      reply_open_ = false;
      return;
    }
    auto parsed = jr::parse(data);
    // An event that does not parse, or is not an object with members, is skipped and does not open
    // a reply.
    if (!parsed || !jr::non_empty_object(*parsed)) return;
    // From the first usable chunk until "[DONE]" a reply counts as open; the flag is the base
    // class's.
    reply_open_ = true;
    const Json& root = *parsed;
    // A server that fails after the reply has begun can only say so in the
    // stream: {"error": {"message", "type", "code"}}, sometimes beside an
    // empty choice. It is the reply's outcome, as an error event is in the
    // Messages stream.
    if (const Json* error = jr::member(root, "error"); error != nullptr && (error->is_object() || error->is_string()))
      return end_with_server_error(stream_error_of(*error), out);
    const Json* choices = jr::member(root, "choices");
    if (choices != nullptr && choices->is_array() && !choices->empty()) {
      const Json& choice = (*choices)[0];
      if (!jr::non_empty_object(choice)) return;
      // Stored before the checks on delta, because the chunk with the finish reason often has an
      // empty delta and returns just below.
      if (auto reason = jr::string_member(choice, "finish_reason")) finish_ = finish_reason_of(*reason);
      const Json* delta = jr::member(choice, "delta");
      if (delta == nullptr || !jr::non_empty_object(*delta)) return;
      if (auto content = jr::string_member(*delta, "content")) return out.push_back(TextDelta{std::move(*content)});
      const Json* calls = jr::member(*delta, "tool_calls");
      if (calls == nullptr || !calls->is_array() || calls->empty()) return;
      const Json& call = (*calls)[0];
      const Json* index_value = jr::member(call, "index");
      // A missing index counts as 0, which suits a server that sends a single call without
      // numbering it.
      const std::uint32_t index = jr::count(index_value);
      const Json* function = jr::member(call, "function");
      if (auto id = jr::string_member(call, "id"); id && !id->empty()) {
        // The id comes with a call's first chunk, and later chunks carry just the index. If index
        // 1 came with id "a", arguments that follow at index 1 are sent as input for "a".
        tool_ids_[index] = *id;
        std::string name = function != nullptr ? jr::string_or_empty(*function, "name") : "";
        out.push_back(ToolUseStart{std::move(*id), std::move(name)});
      } else if (function != nullptr) {
        if (auto args = jr::string_member(*function, "arguments")) {
          auto it = tool_ids_.find(index);
          // Arguments for an index with no known id are still passed on, under an empty id.
          out.push_back(ToolInputDelta{it == tool_ids_.end() ? "" : it->second, std::move(*args)});
        }
      }
      return;
    }
    // Reached only when choices is missing, empty or not an array, as in the closing usage chunk
    // that stream_options asks for.
    if (const Json* usage = jr::member(root, "usage")) {
      // Kept as well as sent, so the Done item can repeat it.
      last_usage_ = openai_usage(*usage);
      out.push_back(Usage{*last_usage_});
    }
  }

  // Maps a call's index within the reply to its id.
  std::unordered_map<std::uint32_t, std::string> tool_ids_;
  std::optional<StopReason> finish_;
  std::optional<AiUsage> last_usage_;
};

}  // namespace

std::unique_ptr<BodyDecoder> openai_stream_decoder() { return std::make_unique<OpenAiDecoder>(); }

}  // namespace nuvix_providers
