// Anthropic Messages replies: the whole reply and the streamed events.
// Pure conversions, no I/O.
#include "nuvix_providers/anthropic.hpp"

#include <map>

#include "json_read.hpp"
#include "sse_decoder.hpp"

namespace nuvix_providers {

using namespace nuvix_ai;
namespace jr = json_read;

namespace {

// Turns Anthropic Messages JSON into the shared response types, either in one pass over a finished
// reply or event by event from a stream. Both paths use the same readers for stop reasons and
// token counts. The stream decoder keeps a table of open blocks by index: a block's start event
// fills it, and its deltas and stop event look it up. The stop reason and output count from
// message_delta are held back until message_stop builds the closing Done. Text, thinking and tool
// input go out as deltas, so that Done carries no content.
StopReason stop_reason_of(const Json* v) {
  if (v == nullptr || !v->is_string()) return StopReason::Other;
  const auto& s = v->get_ref<const std::string&>();
  if (s == "end_turn" || s == "stop_sequence") return StopReason::EndTurn;
  if (s == "max_tokens") return StopReason::MaxTokens;
  if (s == "tool_use") return StopReason::ToolUse;
  return StopReason::Other;
}

AiUsage usage_of(const Json& u) {
  AiUsage usage;
  if (!u.is_object()) return usage;
  usage.input_tokens = jr::count_member(u, "input_tokens");
  usage.output_tokens = jr::count_member(u, "output_tokens");
  // Summed here from input and output alone; the cache counts stay outside it. Input 10, output 5
  // and 100 cache-read tokens give a total of 15.
  usage.total_tokens = usage.input_tokens + usage.output_tokens;
  usage.cache_read_tokens = jr::count_member(u, "cache_read_input_tokens");
  usage.cache_creation_tokens = jr::count_member(u, "cache_creation_input_tokens");
  return usage;
}

}  // namespace

// Only text that does not parse is an error. A missing member becomes an empty or default field,
// so a partial reply still decodes.
CompletionResult anthropic_decode_reply(const std::string& text) {
  auto parsed = jr::parse(text);
  if (!parsed) return std::unexpected(AiError::provider_error("anthropic decode: " + parsed.error()));
  const Json& v = *parsed;
  AiResponse response;
  if (!jr::non_empty_object(v)) return response;
  response.id = jr::string_or_empty(v, "id");
  response.model = jr::string_or_empty(v, "model");
  if (const Json* content = jr::member(v, "content"); content != nullptr && content->is_array()) {
    for (const Json& block : *content) {
      const auto type = jr::string_member(block, "type");
      // A block without a string type is skipped, and so is one whose type matches none of the
      // cases below.
      if (!type) continue;
      if (*type == "text") {
        response.content.push_back(TextPart{jr::string_or_empty(block, "text")});
      } else if (*type == "thinking") {
        response.content.push_back(ThinkingPart{jr::string_or_empty(block, "thinking")});
      } else if (*type == "tool_use") {
        const Json* input = jr::member(block, "input");
        // ToolUsePart holds its input as JSON text, not as a tree. An absent input is stored as
        // the text "null", which is still valid JSON.
        response.content.push_back(ToolUsePart{jr::string_or_empty(block, "id"), jr::string_or_empty(block, "name"),
                                               input != nullptr ? jr::dump(*input) : "null"});
      }
    }
  }
  // A missing stop_reason arrives as a null pointer and reads as Other, unlike the stream, which
  // falls back to EndTurn.
  response.stop_reason = stop_reason_of(jr::member(v, "stop_reason"));
  if (const Json* u = jr::member(v, "usage")) response.usage = usage_of(*u);
  return response;
}

namespace {

class AnthropicDecoder final : public SseBodyDecoder {
public:
  AnthropicDecoder() : SseBodyDecoder("anthropic") {}

private:
  // The id is set for tool_use blocks alone. The type decides which end item, if there is one, the
  // block's stop event sends.
  struct BlockInfo {
    std::string type;
    std::optional<std::string> id;
  };

  void on_event(const SseEvent& e, std::deque<StreamItem>& out) override {
    if (!e.event) return;
    const std::string& name = *e.event;
    // Handled ahead of the parse below, so the event's data is not read and cannot keep the reply
    // from closing.
    if (name == "message_stop") {
      AiResponse response;
      // Done reports just the output count saved from message_delta; the input side, when given,
      // went out in the Usage of message_start. A count of zero leaves the usage unset.
      if (output_tokens_ != 0) response.usage = AiUsage{0, output_tokens_, 0, 0, 0};
      response.stop_reason = stop_.value_or(StopReason::EndTurn);
      out.push_back(Done{std::move(response)});
      // Resetting the state of the finished message keeps its blocks, stop reason and count out of
      // a message that might follow in the same body.
      blocks_.clear();
      stop_.reset();
      output_tokens_ = 0;
      reply_open_ = false;
      return;
    }
    // Names outside this list are dropped before the parse, so their data need not be JSON.
    if (name != "message_start" && name != "content_block_start" && name != "content_block_delta" &&
        name != "content_block_stop" && name != "message_delta" && name != "error")
      return;
    auto parsed = json_read::parse(e.data);
    // Data that is not JSON is dropped without an item and leaves the decoder's state as it was.
    if (!parsed) return;
    const Json& d = *parsed;
    if (name == "message_start") {
      // Set before the message is examined, so a message_start with nothing usable in it still
      // counts as a reply begun.
      reply_open_ = true;
      const Json* message = jr::member(d, "message");
      if (message == nullptr) return;
      // An empty message yields a Usage with default counts, while a message that merely lacks its
      // usage member yields nothing.
      if (!jr::non_empty_object(*message)) return out.push_back(Usage{});
      const Json* usage = jr::member(*message, "usage");
      if (usage == nullptr) return;
      out.push_back(Usage{usage_of(*usage)});
    } else if (name == "content_block_start") {
      const std::uint32_t index = jr::count_member(d, "index");
      const Json* block = jr::member(d, "content_block");
      if (block == nullptr) return;
      const auto type = jr::string_member(*block, "type");
      if (!type) return;
      if (*type == "tool_use") {
        std::string id = jr::string_or_empty(*block, "id");
        // Later events name the block by index only, so the id is kept here for the ToolInputDelta
        // and ToolUseEnd items. It is copied first because the push below moves it away.
        blocks_[index] = BlockInfo{"tool_use", id};
        out.push_back(ToolUseStart{std::move(id), jr::string_or_empty(*block, "name")});
      } else if (*type == "thinking") {
        blocks_[index] = BlockInfo{"thinking", std::nullopt};
        out.push_back(ThinkingStart{index});
      } else if (*type == "text") {
        // Text has no start item, but the entry still replaces whatever an earlier block left
        // under the same index.
        blocks_[index] = BlockInfo{"text", std::nullopt};
      }
    } else if (name == "content_block_delta") {
      const std::uint32_t index = jr::count_member(d, "index");
      const Json* delta = jr::member(d, "delta");
      if (delta == nullptr) return;
      const auto type = jr::string_member(*delta, "type");
      if (!type) return;
      if (*type == "text_delta") {
        out.push_back(TextDelta{jr::string_or_empty(*delta, "text")});
      } else if (*type == "thinking_delta") {
        out.push_back(ThinkingDelta{jr::string_or_empty(*delta, "thinking")});
      } else if (*type == "input_json_delta") {
        std::string id;
        // A fragment whose index has no tool use on record is still sent, with an empty id.
        if (auto it = blocks_.find(index); it != blocks_.end() && it->second.id) id = *it->second.id;
        out.push_back(ToolInputDelta{std::move(id), jr::string_or_empty(*delta, "partial_json")});
      }
    } else if (name == "content_block_stop") {
      const std::uint32_t index = d.is_object() ? jr::count_member(d, "index") : 0;
      auto it = blocks_.find(index);
      if (it == blocks_.end()) return;
      // Moved out before the erase, which destroys the entry; the type and id are needed for the
      // end item.
      BlockInfo info = std::move(it->second);
      blocks_.erase(it);
      if (info.type == "tool_use") out.push_back(ToolUseEnd{info.id.value_or("")});
      else if (info.type == "thinking") out.push_back(ThinkingEnd{index});
    } else if (name == "message_delta") {
      if (!d.is_object()) return;
      // A missing or null stop_reason leaves the one already saved, so a later usage-only event
      // does not wipe it.
      if (const Json* delta = jr::member(d, "delta"))
        if (const Json* reason = jr::member(*delta, "stop_reason"); reason != nullptr && reason->is_string())
          stop_ = stop_reason_of(reason);
      // The count replaces the saved one and is not added to it: 12 followed by 30 leaves 30. An
      // event without usage changes nothing.
      if (const Json* usage = jr::member(d, "usage"))
        output_tokens_ = jr::non_empty_object(*usage) ? jr::count_member(*usage, "output_tokens") : 0;
    } else {  // error
      const Json* error = jr::member(d, "error");
      if (error == nullptr) return;
      // Each default stands until the event supplies that string, so type "x" without a message
      // gives "x: Unknown error".
      std::string type = "unknown_error", message = "Unknown error";
      if (error->is_object()) {
        if (auto t = jr::string_member(*error, "type")) type = *t;
        if (auto m = jr::string_member(*error, "message")) message = *m;
      }
      out.push_back(StreamError{type + ": " + message, type});
      // The error is what became of the reply: a body that ends after it
      // is no dropped connection. Events after it are still read.
      reply_open_ = false;
    }
  }

  std::map<std::uint32_t, BlockInfo> blocks_;
  std::optional<StopReason> stop_;
  std::uint32_t output_tokens_ = 0;
};

}  // namespace

std::unique_ptr<BodyDecoder> anthropic_stream_decoder() { return std::make_unique<AnthropicDecoder>(); }

}  // namespace nuvix_providers
