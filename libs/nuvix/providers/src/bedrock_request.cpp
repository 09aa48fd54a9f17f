// The Converse request members built from a provider-neutral request, and
// the readings of the service's stop reasons, token counts and errors.
#include "nuvix_providers/bedrock.hpp"

#include <charconv>
#include <cmath>

#include <base/white_space.hpp>

#include "json_read.hpp"
#include "nuvix_ai/log.hpp"

namespace nuvix_providers {

using namespace nuvix_ai;

namespace {

// A number as the service reads a 32-bit float: the nearest float, written
// in its shortest form so that 0.3 travels as 0.3.
Json float32(double value) {
  const float narrowed = static_cast<float>(value);
  // JSON has no infinity or NaN, so a value that does not narrow to a finite float is written as
  // null.
  if (!std::isfinite(narrowed)) return Json(nullptr);
  char text[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same float. For
  // 0.3 that is "0.3", which parses to the double 0.3; widening the float directly would send
  // 0.30000001192092896.
  auto [end, ec] = std::to_chars(text, text + sizeof text, narrowed);
  if (ec != std::errc()) return Json(static_cast<double>(narrowed));
  auto parsed = json_read::parse(std::string_view(text, static_cast<std::size_t>(end - text)));
  return parsed ? *parsed : Json(static_cast<double>(narrowed));
}

std::string image_format(std::string_view media_type) {
  // Looks for a substring, so both "image/jpeg" and "image/jpg" give the one name Converse knows.
  // An unrecognised or empty type falls through to png.
  if (media_type.find("jpeg") != std::string_view::npos || media_type.find("jpg") != std::string_view::npos)
    return "jpeg";
  if (media_type.find("gif") != std::string_view::npos) return "gif";
  if (media_type.find("webp") != std::string_view::npos) return "webp";
  return "png";
}

// The block builders refuse what the service could not take: an image
// without bytes (left out), a tool result or use without its id.
std::optional<Json> image_block(const ImagePart& image) {
  if (image.data.empty()) return std::nullopt;
  return Json{{"image", {{"format", image_format(image.media_type)}, {"source", {{"bytes", base64_encode(image.data)}}}}}};
}

Json tool_result_block(const std::string& id, const std::string& content, bool is_error) {
  // Without an id the result cannot be tied to a tool use, so its content is sent as plain text
  // and still reaches the model. The error flag has no place there and is dropped.
  if (id.empty()) return Json{{"text", content}};
  return Json{{"toolResult",
               {{"toolUseId", id}, {"content", Json::array({Json{{"text", content}}})},
                {"status", is_error ? "error" : "success"}}}};
}

// Converse takes only a JSON object as tool input. Blank arguments become {}, an object passes
// unchanged, and anything else, such as [1,2] or broken JSON, is kept as a string under
// _raw_arguments, so that old history does not fail the request.
Json tool_input(const std::string& arguments) {
  if (::base::trim_white_space(arguments).empty()) return Json::object();
  auto parsed = json_read::parse(arguments);
  if (parsed && parsed->is_object()) return std::move(*parsed);
  log_warning("nuvix_providers::bedrock", "tool-call arguments are not a JSON object; wrapping for Bedrock");
  return Json{{"_raw_arguments", arguments}};
}

// One outgoing turn while it is being gathered; it may take in the blocks of several messages.
struct Pending {
  std::string role;
  Json blocks = Json::array();
};

// Moves the blocks out, so a turn can be completed only once. The check runs over the merged turn,
// and a single tool use without an id or a name makes the whole request fail.
std::expected<Json, AiError> complete_message(Pending& pending) {
  for (const Json& block : pending.blocks)
    if (const Json* use = json_read::member(block, "toolUse")) {
      if (json_read::string_or_empty(*use, "toolUseId").empty() || json_read::string_or_empty(*use, "name").empty())
        return std::unexpected(AiError::of(AiErrorKind::InvalidInput,
                                           "bedrock message: a tool use needs a toolUseId and a name"));
    }
  return Json{{"role", pending.role}, {"content", std::move(pending.blocks)}};
}

}  // namespace

Json bedrock_system_blocks(const std::vector<AiMessage>& messages) {
  Json blocks = Json::array();
  for (const AiMessage& m : messages) {
    if (m.role != MessageRole::System) continue;
    blocks.push_back(Json{{"text", message_text(m)}});
    // Converse marks a cache boundary with a block of its own, placed after the text it covers.
    // Only the presence of a mark counts here; its duration is not passed on.
    if (message_cache_control(m)) blocks.push_back(Json{{"cachePoint", {{"type", "default"}}}});
  }
  return blocks;
}

// Converse expects user and assistant turns to alternate, so neighbours with the same role are
// merged. Tool results count as user: two tool messages followed by a user text become one user
// turn with three blocks. A turn is held in pending until a message with the other role shows that
// it is complete.
std::expected<Json, AiError> bedrock_messages(const std::vector<AiMessage>& messages) {
  Json out = Json::array();
  std::optional<Pending> pending;
  for (const AiMessage& m : messages) {
    if (m.role == MessageRole::System) continue;
    Pending next;
    if (m.role == MessageRole::Tool) {
      next.role = "user";
      next.blocks.push_back(tool_result_block(m.tool_use_id, m.tool_content, m.is_error));
    } else {
      // System and Tool were dealt with above, so whatever is not User is sent as assistant.
      const bool user = m.role == MessageRole::User;
      next.role = user ? "user" : "assistant";
      // Parts that do not suit the role, such as an image from the assistant or a tool use from
      // the user, match no branch and are left out, as are the kinds not listed here, among them
      // image URLs and thinking.
      for (const ContentPart& part : m.content) {
        if (const auto* t = std::get_if<TextPart>(&part)) {
          next.blocks.push_back(Json{{"text", t->text}});
        } else if (const auto* img = std::get_if<ImagePart>(&part); img && user) {
          if (auto block = image_block(*img)) next.blocks.push_back(std::move(*block));
        } else if (const auto* r = std::get_if<ToolResultPart>(&part); r && user) {
          next.blocks.push_back(tool_result_block(r->tool_use_id, r->content, r->is_error));
        } else if (const auto* u = std::get_if<ToolUsePart>(&part); u && !user) {
          next.blocks.push_back(Json{{"toolUse", {{"toolUseId", u->id}, {"name", u->name}, {"input", tool_input(u->input)}}}});
        }
      }
    }
    // Skipped before the roles are compared, so the messages on either side can still merge: user,
    // empty assistant, user gives a single user turn.
    if (next.blocks.empty()) continue;
    if (pending && pending->role == next.role) {
      // The message adds its blocks to the held turn; their order is kept, and the role is already
      // right.
      for (Json& b : next.blocks) pending->blocks.push_back(std::move(b));
      continue;
    }
    if (pending) {
      // The role has changed, so the held turn is checked and written out before the new one takes
      // its place.
      auto done = complete_message(*pending);
      if (!done) return std::unexpected(std::move(done.error()));
      out.push_back(std::move(*done));
    }
    pending = std::move(next);
  }
  // The last turn has no successor to push it out, and without this step it would be lost. With no
  // usable messages, pending is empty and the result is an empty array.
  if (pending) {
    auto done = complete_message(*pending);
    if (!done) return std::unexpected(std::move(done.error()));
    out.push_back(std::move(*done));
  }
  return out;
}

// maxTokens is written in any case, with the provider's default when the request gives none. The
// other members appear only when the request sets them, which leaves the choice to the service.
Json bedrock_inference_config(const AiRequest& request, std::uint32_t default_max_tokens) {
  Json config = Json::object();
  config["maxTokens"] = static_cast<std::int32_t>(request.max_tokens.value_or(default_max_tokens));
  if (request.temperature) config["temperature"] = float32(*request.temperature);
  if (request.top_p) config["topP"] = float32(*request.top_p);
  if (request.stop_sequences && !request.stop_sequences->empty()) config["stopSequences"] = *request.stop_sequences;
  return config;
}

// Fails on the first tool without a name and returns no partial list. The caller skips it when
// there are no tools, so toolConfig is not sent with an empty list.
std::expected<Json, AiError> bedrock_tool_config(const std::vector<ToolDefinition>& tools) {
  Json list = Json::array();
  for (const ToolDefinition& tool : tools) {
    if (tool.name.empty())
      return std::unexpected(AiError::of(AiErrorKind::InvalidInput, "bedrock tool spec: a tool needs a name"));
    list.push_back(Json{{"toolSpec",
                         {{"name", tool.name}, {"description", tool.description},
                          {"inputSchema", {{"json", schema_to_json(tool.input_schema)}}}}}});
  }
  return Json{{"tools", std::move(list)}};
}

// The first failing step returns its error and the half-built body is dropped. Optional members
// are added only when they have content, so an absent system prompt leaves no empty array behind.
std::expected<ConverseRequest, AiError> converse_request(const ProviderConfig& config, const AiRequest& request) {
  ConverseRequest out;
  out.model_id = request.model.value_or(config.model);
  out.body = Json::object();
  Json system = bedrock_system_blocks(request.messages);
  if (!system.empty()) out.body["system"] = std::move(system);
  auto messages = bedrock_messages(request.messages);
  if (!messages) return std::unexpected(std::move(messages.error()));
  out.body["messages"] = std::move(*messages);
  out.body["inferenceConfig"] = bedrock_inference_config(request, config.max_tokens);
  if (!request.tools.empty()) {
    auto tools = bedrock_tool_config(request.tools);
    if (!tools) return std::unexpected(std::move(tools.error()));
    out.body["toolConfig"] = std::move(*tools);
  }
  // The one request option read here. It is copied in unchanged for model-specific settings, and
  // ignored when it is not an object.
  if (request.options && request.options->is_object())
    if (const Json* extra = json_read::member(*request.options, "additionalModelRequestFields"); extra && extra->is_object())
      out.body["additionalModelRequestFields"] = *extra;
  return out;
}

StopReason bedrock_stop_reason(const std::optional<std::string>& reason) {
  // No reason at all is taken as a normal end, while a reason that is present but unknown becomes
  // Other below.
  if (!reason) return StopReason::EndTurn;
  if (*reason == "end_turn" || *reason == "stop_sequence") return StopReason::EndTurn;
  if (*reason == "max_tokens") return StopReason::MaxTokens;
  if (*reason == "tool_use") return StopReason::ToolUse;
  if (*reason == "content_filtered" || *reason == "guardrail_intervened") return StopReason::ContentFilter;
  return StopReason::Other;
}

AiUsage bedrock_usage(const Json& usage) {
  AiUsage u;
  u.input_tokens = json_read::count_member(usage, "inputTokens");
  u.output_tokens = json_read::count_member(usage, "outputTokens");
  // Taken as the service reports it and not summed here, so it need not equal input plus output.
  u.total_tokens = json_read::count_member(usage, "totalTokens");
  u.cache_read_tokens = json_read::count_member(usage, "cacheReadInputTokens");
  u.cache_creation_tokens = json_read::count_member(usage, "cacheWriteInputTokens");
  return u;
}

// Settles the error's name first, from the header, then __type, then code, taking the first that
// is not empty. Both error tables compare that name exactly, so it must be stripped to its bare
// form.
BedrockServiceError bedrock_service_error(const HttpHead& head, const std::string& body) {
  BedrockServiceError e;
  auto parsed = json_read::parse(body);
  // A body that is not JSON is replaced by null, so the lookups below still run and the error
  // rests on the header and the status.
  const Json reply = parsed ? *parsed : Json(nullptr);
  if (const std::string* type = head.header("x-amzn-errortype")) e.name = *type;
  if (e.name.empty()) e.name = json_read::string_or_empty(reply, "__type");
  if (e.name.empty()) e.name = json_read::string_or_empty(reply, "code");
  // The name may come with a namespace before it and extra text after it:
  // "ns#ThrottlingException:more" is first cut to "ns#ThrottlingException", then to
  // "ThrottlingException". The colon goes first so that a hash in the trailing text is not
  // mistaken for the namespace mark.
  if (auto colon = e.name.find(':'); colon != std::string::npos) e.name.erase(colon);
  if (auto hash = e.name.rfind('#'); hash != std::string::npos) e.name.erase(0, hash + 1);
  // Services differ in how they capitalise this member; the lower-case one wins when both are
  // present.
  e.message = json_read::string_member(reply, "message").value_or(json_read::string_or_empty(reply, "Message"));
  // The HTTP status appears only when no name was found: status 502 with the message "bad" gives
  // "service error (HTTP 502): bad".
  e.text = e.name.empty() ? "service error (HTTP " + std::to_string(head.status) + ")" : e.name;
  if (!e.message.empty()) e.text += ": " + e.message;
  return e;
}

// Chosen by name alone. The 400 and 503 are fixed per name and do not come from the reply's own
// status.
AiError bedrock_converse_error(const BedrockServiceError& e) {
  if (e.name == "AccessDeniedException") return AiError::authentication("bedrock", "access denied: " + e.message);
  if (e.name == "ValidationException") return AiError::http("bedrock", 400, "validation: " + e.message);
  if (e.name == "ModelNotReadyException") return AiError::http("bedrock", 503, "model not ready: " + e.message);
  if (e.name == "ResourceNotFoundException") {
    AiError error;
    error.kind = AiErrorKind::ModelNotFound;
    error.provider = "bedrock";
    // The service error does not carry the model id, so the service's message fills this field, or
    // a placeholder when it is empty.
    error.model = e.message.empty() ? "unknown model" : e.message;
    return error;
  }
  if (e.name == "ThrottlingException") return AiError::rate_limited_by("bedrock", std::nullopt);
  // Whatever is not in the table keeps its name and message through e.text.
  return AiError::provider_error("bedrock: " + e.text);
}

// The stream's table differs from Converse's: a model that is not ready or
// not found is a plain provider error here.
AiError bedrock_stream_error(const BedrockServiceError& e) {
  if (e.name == "AccessDeniedException") return AiError::authentication("bedrock", "access denied: " + e.message);
  if (e.name == "ThrottlingException") return AiError::rate_limited_by("bedrock", std::nullopt);
  if (e.name == "ValidationException") return AiError::http("bedrock", 400, "validation: " + e.message);
  // ModelNotReadyException with the message "wait" ends up here as "bedrock:
  // ModelNotReadyException: wait", so the name stays visible even without a kind of its own.
  return AiError::provider_error("bedrock: " + e.text);
}

}  // namespace nuvix_providers
