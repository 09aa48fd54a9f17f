// Reading Bedrock's replies: the whole Converse reply, and the
// ConverseStream event messages turned into stream items.
#include "nuvix_providers/bedrock.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include "json_read.hpp"
#include "nuvix_providers/event_stream.hpp"
#include "nuvix_providers/ollama.hpp"

namespace nuvix_providers {

using namespace nuvix_ai;

// Reads Converse replies into the shared response types, whole or streamed. The stream decoder
// feeds bytes to an EventStreamReader and passes each message to take, which sends the matching
// items and also collects the text, tool uses, usage and stop reason. finish builds the closing
// Done from what was collected. Once a Done or an error has set done_, feed, finish and fail add
// nothing more, so a stream gets at most one closing item.
CompletionResult bedrock_decode_reply(const std::string& text, const std::string& model_id) {
  auto parsed = json_read::parse(text);
  if (!parsed || !parsed->is_object())
    return std::unexpected(AiError::transport("bedrock: the Converse reply could not be read: " +
                                              (parsed ? std::string("not an object") : parsed.error())));
  const Json& reply = *parsed;
  AiResponse response;
  // The id is made locally and the model is the one asked for; neither is read from the reply.
  response.id = new_uuid_v4();
  response.model = model_id;
  const Json* output = json_read::member(reply, "output");
  // Each step passes a null along, so a reply missing a level decodes to empty content and not to
  // an error.
  const Json* message = output ? json_read::member(*output, "message") : nullptr;
  const Json* content = message ? json_read::member(*message, "content") : nullptr;
  if (content && content->is_array()) {
    for (const Json& block : *content) {
      // A Converse block has no type member; the kind is told by which member is present, so the
      // order of these tests decides.
      if (const Json* t = json_read::member(block, "text"); t && t->is_string()) {
        response.content.push_back(TextPart{t->get<std::string>()});
      } else if (const Json* use = json_read::member(block, "toolUse"); use && use->is_object()) {
        const Json* input = json_read::member(*use, "input");
        response.content.push_back(ToolUsePart{json_read::string_or_empty(*use, "toolUseId"),
                                               json_read::string_or_empty(*use, "name"),
                                               json_read::dump(input ? *input : Json(nullptr))});
      } else if (const Json* reasoning = json_read::member(block, "reasoningContent")) {
        if (const Json* rt = json_read::member(*reasoning, "reasoningText"))
          if (auto thought = json_read::string_member(*rt, "text")) response.content.push_back(ThinkingPart{*thought});
      }
    }
  }
  // A missing reason reads as EndTurn and an unknown one as Other.
  response.stop_reason = bedrock_stop_reason(json_read::string_member(reply, "stopReason"));
  if (const Json* usage = json_read::member(reply, "usage"); usage && usage->is_object())
    response.usage = bedrock_usage(*usage);
  return response;
}

namespace {

// Turns the ConverseStream event messages into stream items, collecting the
// reply for the closing Done. A body that ends before the service's stop
// and metadata events is a dropped connection, never a finished reply.
class BedrockStreamDecoder final : public BodyDecoder {
public:
  BedrockStreamDecoder(std::string model_id, std::string reply_id)
      : model_id_(std::move(model_id)), reply_id_(std::move(reply_id)) {}

  void feed(std::string_view bytes, std::deque<StreamItem>& out) override {
    if (done_) return;
    // The vector is a member used again on each call, so it is emptied to keep the previous call's
    // messages from being taken twice.
    messages_.clear();
    auto error = reader_.feed(bytes, messages_);
    // Messages completed before a framing error are taken first, and the error is reported after
    // them. One of them may itself end the stream, hence the check on each round.
    for (const EventStreamMessage& m : messages_) {
      if (done_) return;
      take(m, out);
    }
    if (error && !done_) fail_with("response error", out);
  }

  void finish(std::deque<StreamItem>& out) override {
    if (done_) return;
    if (!saw_stop_ || !saw_metadata_) return fail_with("response error", out);
    AiResponse response;
    response.id = reply_id_;
    response.model = model_id_;
    // All text deltas are joined into one part placed ahead of the tool uses, whatever order the
    // blocks arrived in.
    if (!text_.empty()) response.content.push_back(TextPart{text_});
    // Moving the parts out is possible because done_ is set below and they are not read again.
    for (auto& use : tool_uses_) response.content.push_back(std::move(use));
    response.usage = usage_;
    response.stop_reason = stop_reason_;
    out.push_back(Done{std::move(response)});
    done_ = true;
  }

  void fail(std::string_view text, std::deque<StreamItem>& out) override {
    if (done_) return;
    // A timeout is recognised by its wording alone. The given text is not passed on; the consumer
    // sees one of these two fixed messages.
    fail_with(text.find("timed out") != std::string_view::npos ? "request has timed out" : "response error", out);
  }

  bool done() const override { return done_; }

private:
  void fail_with(std::string message, std::deque<StreamItem>& out) {
    out.push_back(StreamError{std::move(message), std::nullopt});
    done_ = true;
  }

  void take(const EventStreamMessage& m, std::deque<StreamItem>& out) {
    const std::string* type = m.header(":message-type");
    // Bedrock reports failures in mid-stream as messages of another type, so anything but an event
    // ends the stream, without a look at the payload.
    if (type == nullptr || *type != "event") return fail_with("service error", out);
    const std::string* name = m.header(":event-type");
    if (name == nullptr) return;
    // Invalid UTF-8 is replaced so that it does not fail the parse. The parse comes before the
    // name is matched, so even an event that is otherwise ignored must carry valid JSON.
    auto parsed = json_read::parse(base::utf8_lossy(m.payload));
    if (!parsed) return fail_with("response error", out);
    const Json& e = *parsed;
    if (*name == "contentBlockDelta") {
      const Json* delta = json_read::member(e, "delta");
      if (!delta) return;
      if (auto text = json_read::string_member(*delta, "text")) {
        // Appended before the push, which moves the string away.
        text_ += *text;
        out.push_back(TextDelta{std::move(*text)});
      } else if (const Json* use = json_read::member(*delta, "toolUse"); use && open_) {
        // Reached only while a tool use is open. Fragments are pieces of JSON text, not valid
        // alone: {"a" and :1} join to {"a":1}.
        std::string fragment = json_read::string_or_empty(*use, "input");
        open_->input += fragment;
        out.push_back(ToolInputDelta{open_->id, std::move(fragment)});
      }
    } else if (*name == "contentBlockStart") {
      const Json* start = json_read::member(e, "start");
      const Json* use = start ? json_read::member(*start, "toolUse") : nullptr;
      // Only tool uses are announced; the start of any other block is passed over and leaves
      // nothing open.
      if (use == nullptr || !use->is_object()) return;
      ToolUsePart part{json_read::string_or_empty(*use, "toolUseId"), json_read::string_or_empty(*use, "name"), ""};
      out.push_back(ToolUseStart{part.id, part.name});
      open_ = std::move(part);
    } else if (*name == "contentBlockStop") {
      // Text blocks send a stop too, and find nothing open here.
      if (!open_) return;
      out.push_back(ToolUseEnd{open_->id});
      // A tool called without arguments may stream no input, and the empty object keeps the stored
      // text valid JSON. The deltas already sent are not changed by this.
      if (::base::trim_white_space(open_->input).empty()) open_->input = "{}";
      tool_uses_.push_back(std::move(*open_));
      open_.reset();
    } else if (*name == "messageStop") {
      saw_stop_ = true;
      stop_reason_ = bedrock_stop_reason(json_read::string_member(e, "stopReason"));
    } else if (*name == "metadata") {
      saw_metadata_ = true;
      if (const Json* usage = json_read::member(e, "usage"); usage && usage->is_object()) {
        // Kept for the closing Done as well as sent now, so a consumer that adds up counts should
        // use one of the two.
        usage_ = bedrock_usage(*usage);
        out.push_back(Usage{*usage_});
      }
    }
  }

  std::string model_id_;
  std::string reply_id_;
  EventStreamReader reader_;
  std::vector<EventStreamMessage> messages_;
  std::string text_;
  std::vector<ToolUsePart> tool_uses_;
  // Holds a tool use from its start to its stop event and is empty otherwise; input fragments
  // carry no id of their own and take it from here.
  std::optional<ToolUsePart> open_;
  std::optional<AiUsage> usage_;
  StopReason stop_reason_ = StopReason::EndTurn;
  bool saw_stop_ = false;
  bool saw_metadata_ = false;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<BodyDecoder> bedrock_stream_decoder(std::string model_id, std::string reply_id) {
  return std::make_unique<BedrockStreamDecoder>(std::move(model_id), std::move(reply_id));
}

}  // namespace nuvix_providers
