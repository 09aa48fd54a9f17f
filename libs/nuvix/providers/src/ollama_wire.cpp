// Ollama chat wire format: the request body with its model options, the
// whole reply, and the newline-delimited JSON of a streamed reply.
#include "nuvix_providers/ollama.hpp"

#include <random>

#include <base/white_space.hpp>

#include "json_read.hpp"
#include "nuvix_ai/lines.hpp"
#include "nuvix_providers/stream_decoders.hpp"

namespace nuvix_providers {

using namespace nuvix_ai;
namespace jr = json_read;

// Converts between the library's chat records and Ollama's JSON in both directions. A request
// becomes one body, while a reply is read either whole or line by line through a decoder that
// gathers text, thinking and tool calls until the line marked done. Both reply paths share the
// helpers for tool calls, usage and stop reason, so they agree on those. Replies get a random
// version 4 UUID as their id, and so do tool calls that arrive without one.
std::string new_uuid_v4() {
  std::random_device source;
  unsigned char bytes[16];
  for (int i = 0; i < 16; i += 4) {
    // Each draw supplies four bytes, lowest first, so four draws fill all sixteen.
    const std::uint32_t v = source();
    for (int k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  // The high half of byte 6 becomes 4, the UUID version: 0xAB turns into 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become binary 10, the UUID variant: 0xFF turns into 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

// Optional parts (images, tool calls, tools, options) are added only when they have content, so a
// plain request carries just the model, the stream flag and the messages.
Json ollama_chat_body(const std::string& default_model, const AiRequest& r, bool stream) {
  Json body = Json::object();
  body["model"] = r.model.value_or(default_model);
  body["stream"] = stream;
  Json messages = Json::array();
  for (const AiMessage& m : r.messages) {
    switch (m.role) {
      case MessageRole::System: messages.push_back({{"role", "system"}, {"content", message_text(m)}}); break;
      case MessageRole::Tool: messages.push_back({{"role", "tool"}, {"content", m.tool_content}}); break;
      case MessageRole::User: {
        Json msg = {{"role", "user"}, {"content", message_text(m)}};
        // Images travel beside the text in a list of their own, as bare base64 without a media
        // type.
        Json images = Json::array();
        for (const auto& p : m.content)
          if (const auto* i = std::get_if<ImagePart>(&p)) images.push_back(base64_encode(i->data));
        if (!images.empty()) msg["images"] = std::move(images);
        messages.push_back(std::move(msg));
        break;
      }
      case MessageRole::Assistant: {
        Json msg = {{"role", "assistant"}, {"content", message_text(m)}};
        Json calls = Json::array();
        for (const auto& p : m.content)
          if (const auto* t = std::get_if<ToolUsePart>(&p)) {
            // The record keeps tool input as text, but Ollama takes arguments as JSON, so it is
            // parsed here. Input that does not parse is sent as an empty object and the call
            // itself is kept.
            auto args = jr::parse(t->input);
            calls.push_back({{"id", t->id},
                             {"type", "function"},
                             {"function", {{"name", t->name}, {"arguments", args ? std::move(*args) : Json::object()}}}});
          }
        if (!calls.empty()) msg["tool_calls"] = std::move(calls);
        messages.push_back(std::move(msg));
        break;
      }
    }
  }
  body["messages"] = std::move(messages);
  if (!r.tools.empty()) {
    Json tools = Json::array();
    for (const ToolDefinition& t : r.tools)
      tools.push_back({{"type", "function"},
                       {"function", {{"name", t.name}, {"description", t.description},
                                     {"parameters", schema_to_json(t.input_schema)}}}});
    body["tools"] = std::move(tools);
  }
  // Sampling settings belong in the nested "options" object, not at the top level of the body.
  Json options = Json::object();
  if (r.temperature) options["temperature"] = jr::finite_or_null(*r.temperature);
  if (r.top_p) options["top_p"] = jr::finite_or_null(*r.top_p);
  // Must come before the alias loop: a numPredict option overwrites this value, so max_tokens 100
  // with numPredict 50 sends 50.
  if (r.max_tokens) options["num_predict"] = *r.max_tokens;
  if (r.options && r.options->is_object()) {
    // Only these names are copied, with their values passed on unchanged; apart from "think"
    // below, other members of the request's options are not sent.
    static constexpr std::pair<const char*, const char*> aliases[] = {
        {"numCtx", "num_ctx"}, {"numPredict", "num_predict"}, {"repeatPenalty", "repeat_penalty"},
        {"seed", "seed"}, {"numGpu", "num_gpu"}};
    for (const auto& [from, to] : aliases)
      if (const Json* v = jr::member(*r.options, from)) options[to] = *v;
    // Unlike the aliases, this setting goes at the top level of the body.
    if (const Json* think = jr::member(*r.options, "think")) body["think"] = *think;
  }
  if (!options.empty()) body["options"] = std::move(options);
  return body;
}

namespace {

// Used for whole and streamed replies alike. A call without a usable function still gives a part,
// with an empty name and "{}" as its input.
ToolUsePart tool_call_of(const Json& call) {
  ToolUsePart part;
  // The id links a call to its later events, so a call without a string id gets a random one.
  if (auto id = jr::non_empty_object(call) ? jr::string_member(call, "id") : std::nullopt) part.id = std::move(*id);
  else part.id = new_uuid_v4();
  const Json* function = jr::member(call, "function");
  part.name = function != nullptr ? jr::string_or_empty(*function, "name") : "";
  const Json* args = function != nullptr ? jr::member(*function, "arguments") : nullptr;
  // Writes the arguments back to text, the reverse of what ollama_chat_body does when it sends a
  // call.
  part.input = args != nullptr ? jr::dump(*args) : "{}";
  return part;
}

// The server ends a reply cut at the token limit with "done_reason":
// "length"; that must read as MaxTokens, not as a finished turn.
StopReason stop_reason_of(const Json& root, bool has_tool_use) {
  // Tool use is tested first, so a reply that holds calls reads as ToolUse even when done_reason
  // is "length".
  if (has_tool_use) return StopReason::ToolUse;
  if (jr::string_member(root, "done_reason") == "length") return StopReason::MaxTokens;
  return StopReason::EndTurn;
}

AiUsage usage_of(const Json& root) {
  AiUsage u;
  u.input_tokens = jr::count_member(root, "prompt_eval_count");
  u.output_tokens = jr::count_member(root, "eval_count");
  // The total is derived from the two counts: 12 in and 30 out give 42. A missing count adds 0.
  u.total_tokens = u.input_tokens + u.output_tokens;
  return u;
}

}  // namespace

// Only text that is not acceptable JSON gives an error; members that are missing or of another
// type leave their part of the response empty.
CompletionResult ollama_decode_reply(const std::string& text, const std::string& fallback_model) {
  auto parsed = jr::parse(text);
  if (!parsed) return std::unexpected(AiError::provider_error("ollama decode: " + parsed.error()));
  const Json& v = *parsed;
  AiResponse response;
  response.id = new_uuid_v4();
  const Json* m = jr::member(v, "message");
  if (m != nullptr && jr::non_empty_object(*m)) {
    // Thinking, then text, then tool calls: the streaming decoder builds its final response in the
    // same order.
    if (auto t = jr::string_member(*m, "thinking"); t && !t->empty()) response.content.push_back(ThinkingPart{*t});
    if (auto c = jr::string_member(*m, "content"); c && !c->empty()) response.content.push_back(TextPart{*c});
    if (const Json* calls = jr::member(*m, "tool_calls"); calls != nullptr && calls->is_array())
      for (const Json& call : *calls) response.content.push_back(tool_call_of(call));
  }
  response.usage = usage_of(v);
  response.model = jr::string_member(v, "model").value_or(fallback_model);
  bool tool_use = false;
  // The stop reason depends on whether any call was decoded, so this scan has to follow the
  // filling of content.
  for (const auto& p : response.content) tool_use |= std::holds_alternative<ToolUsePart>(p);
  response.stop_reason = stop_reason_of(v, tool_use);
  return response;
}

namespace {

// Decodes a streamed reply. The body may be cut at any byte, so the splitter first restores lines
// and on_line then handles one JSON object at a time. Once done_ is set by a final response, a
// server error or a transport error, no further items are produced, so a stream ends with exactly
// one outcome.
class OllamaDecoder final : public BodyDecoder {
public:
  explicit OllamaDecoder(std::string default_model) : default_model_(std::move(default_model)) {}

  void feed(std::string_view bytes, std::deque<StreamItem>& out) override {
    if (done_) return;
    // The buffer is reused between calls; emptying it keeps take_lines from decoding earlier lines
    // again.
    lines_.clear();
    auto error = splitter_.feed(bytes, lines_);
    // Lines come before the splitter's error: what was completed is still delivered, and if one of
    // those lines ended the reply the error is dropped.
    take_lines(out);
    if (error && !done_) fail_with(AiError::transport("ollama ndjson: " + *error), out);
  }

  // Called at the end of the body. Lines handed out now may include the final one, so they are
  // decoded before the ending is judged.
  void finish(std::deque<StreamItem>& out) override {
    if (done_) return;
    lines_.clear();
    auto error = splitter_.finish(lines_);
    take_lines(out);
    if (done_) return;
    if (error) return fail_with(AiError::transport("ollama ndjson: " + *error), out);
    // Without a line marked done the reply counts as cut off, even if text has already been
    // delivered.
    fail_with(AiError::transport("ollama: connection closed before the end of the reply"), out);
  }

  // Reports a failure from outside the decoder; one that comes after the reply has ended is
  // ignored.
  void fail(std::string_view text, std::deque<StreamItem>& out) override {
    if (!done_) fail_with(AiError::transport("ollama ndjson: " + std::string(text)), out);
  }

  bool done() const override { return done_; }

private:
  void fail_with(AiError error, std::deque<StreamItem>& out) {
    out.push_back(std::unexpected(std::move(error)));
    done_ = true;
  }

  void take_lines(std::deque<StreamItem>& out) {
    for (const std::string& line : lines_) {
      // One batch may hold lines after the one that ended the reply; they are not read.
      if (done_) return;
      on_line(line, out);
    }
  }

  void on_line(std::string_view line, std::deque<StreamItem>& out) {
    line = base::trim_white_space(line);
    if (line.empty()) return;
    auto parsed = jr::parse(line);
    // A line that does not parse, or is not an object with members, is skipped and the stream goes
    // on.
    if (!parsed || !jr::non_empty_object(*parsed)) return;
    const Json& root = *parsed;
    // A server that fails after the reply has begun sends {"error": "..."}
    // as a line of its own and closes the stream: that is the reply's
    // outcome, the stream's error event with the server's text.
    if (const Json* error = jr::member(root, "error"); error != nullptr && (error->is_string() || error->is_object())) {
      std::string message = error->is_string() ? error->get<std::string>()
                                                : jr::string_member(*error, "message").value_or("Unknown error");
      out.push_back(StreamError{std::move(message), std::nullopt});
      // Ends the stream at once, so a message or done flag on the same line is not looked at.
      done_ = true;
      return;
    }
    // The latest model name wins; the configured one is used only if no line gives a name.
    if (auto model = jr::string_member(root, "model")) model_seen_ = std::move(*model);
    if (const Json* m = jr::member(root, "message"); m != nullptr && m->is_object()) {
      if (auto t = jr::string_member(*m, "thinking"); t && !t->empty()) {
        // Each piece is kept as well as sent, since the final response repeats the whole: "Hel"
        // and "lo" arrive as two deltas and end up as "Hello". The copy must come before the move
        // below.
        thinking_ += *t;
        out.push_back(ThinkingDelta{std::move(*t)});
      }
      if (auto c = jr::string_member(*m, "content"); c && !c->empty()) {
        text_ += *c;
        out.push_back(TextDelta{std::move(*c)});
      }
      if (const Json* calls = jr::member(*m, "tool_calls"); calls != nullptr && calls->is_array())
        for (const Json& call : *calls) {
          // A call arrives complete in one line, so its start, its whole input and its end are
          // sent together under one id. The part is moved into calls_ last because the events copy
          // from it.
          ToolUsePart part = tool_call_of(call);
          out.push_back(ToolUseStart{part.id, part.name});
          out.push_back(ToolInputDelta{part.id, part.input});
          out.push_back(ToolUseEnd{part.id});
          calls_.push_back(std::move(part));
        }
    }
    const Json* done = jr::member(root, "done");
    // Tested after the message is handled, so content on the final line is delivered before the
    // reply closes.
    if (done == nullptr || !done->is_boolean() || !done->get<bool>()) return;
    AiResponse response;
    response.id = new_uuid_v4();
    if (!thinking_.empty()) response.content.push_back(ThinkingPart{thinking_});
    if (!text_.empty()) response.content.push_back(TextPart{text_});
    // Moves the parts out but leaves calls_ at its old size, which the stop reason below relies
    // on.
    for (auto& call : calls_) response.content.push_back(std::move(call));
    response.model = model_seen_.empty() ? default_model_ : model_seen_;
    response.usage = usage_of(root);
    response.stop_reason = stop_reason_of(root, !calls_.empty());
    // Usage goes out before Done, and has to be copied before response is moved.
    out.push_back(Usage{*response.usage});
    out.push_back(Done{std::move(response)});
    done_ = true;
  }

  std::string default_model_;
  LineSplitter splitter_;
  std::vector<std::string> lines_;
  std::string model_seen_;
  std::string text_;
  std::string thinking_;
  std::vector<ToolUsePart> calls_;
  // Set once and not cleared: a decoder serves a single reply.
  bool done_ = false;
};

}  // namespace

std::unique_ptr<BodyDecoder> ollama_stream_decoder(std::string default_model) {
  return std::make_unique<OllamaDecoder>(std::move(default_model));
}

}  // namespace nuvix_providers
