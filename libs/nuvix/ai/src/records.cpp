// Utility operations over the chat records: message text, cache markers,
// base64 and the JSON form of tool schemas.
#include "nuvix_ai/records.hpp"

namespace nuvix_ai {

// Builds chat messages by role and reads them back as parts, plain text, thinking or tool calls.
// Tool messages keep their result in separate fields instead of content, so the readers that take
// a whole message treat that role first. The cache marker is written to and read from the
// message's options. The base64 encoder and the two schema writers stand apart from the messages
// and share no state with them.
AiMessage AiMessage::system(std::string text) {
  AiMessage m;
  m.role = MessageRole::System;
  m.content.push_back(TextPart{std::move(text)});
  return m;
}

AiMessage AiMessage::user(std::string text) {
  AiMessage m;
  m.role = MessageRole::User;
  m.content.push_back(TextPart{std::move(text)});
  return m;
}

AiMessage AiMessage::user_parts(std::vector<ContentPart> parts) {
  AiMessage m;
  m.role = MessageRole::User;
  m.content = std::move(parts);
  return m;
}

AiMessage AiMessage::assistant(std::vector<ContentPart> parts) {
  AiMessage m;
  m.role = MessageRole::Assistant;
  m.content = std::move(parts);
  return m;
}

AiMessage AiMessage::tool(std::string tool_use_id, std::string content, bool is_error) {
  AiMessage m;
  m.role = MessageRole::Tool;
  m.tool_use_id = std::move(tool_use_id);
  m.tool_content = std::move(content);
  m.is_error = is_error;
  return m;
}

std::vector<ContentPart> message_parts(const AiMessage& message) {
  // Wraps the separate tool fields in a single part, so callers can walk a tool message like the
  // others; whatever content holds is ignored for this role.
  if (message.role == MessageRole::Tool)
    return {ToolResultPart{message.tool_use_id, message.tool_content, message.is_error}};
  return message.content;
}

std::string message_text(const AiMessage& message) {
  // A tool result does not count as message text, even when tool_content is filled.
  if (message.role == MessageRole::Tool) return {};
  std::string text;
  for (const ContentPart& part : message.content)
    if (const auto* t = std::get_if<TextPart>(&part)) text += t->text;
  return text;
}

// The views own no text, so the response must outlive the returned vector and stay unchanged while
// it is used.
std::vector<std::string_view> response_thinking_parts(const AiResponse& response) {
  std::vector<std::string_view> out;
  for (const ContentPart& part : response.content)
    if (const auto* t = std::get_if<ThinkingPart>(&part)) out.push_back(t->text);
  return out;
}

std::vector<ToolUseView> tool_use_parts(const std::vector<ContentPart>& content) {
  std::vector<ToolUseView> out;
  for (const ContentPart& part : content)
    if (const auto* t = std::get_if<ToolUsePart>(&part)) out.push_back({t->id, t->name, t->input});
  return out;
}

AiMessage with_cache_control(AiMessage message, CacheControl control) {
  // Options that are not an object are replaced, losing their old value; in an existing object the
  // other keys stay and an earlier marker is overwritten.
  if (!message.options.is_object()) message.options = Json::object();
  message.options["cacheControl"] = Json{{"type", control == CacheControl::OneHour ? "one_hour" : "ephemeral"}};
  return message;
}

std::optional<CacheControl> message_cache_control(const AiMessage& message) {
  if (!message.options.is_object()) return std::nullopt;
  const auto it = message.options.find("cacheControl");
  if (it == message.options.end()) return std::nullopt;
  const Json* name = nullptr;
  if (it->is_object()) {
    const auto type = it->find("type");
    if (type != it->end()) name = &*type;
  } else if (it->is_array() && it->size() == 1) {
    // A one-element array names the type by itself, so ["one_hour"] reads as OneHour; an empty or
    // longer array leaves name null and gives no marker.
    name = &(*it)[0];
  }
  if (name == nullptr || !name->is_string()) return std::nullopt;
  const auto& text = name->get_ref<const std::string&>();
  if (text == "ephemeral") return CacheControl::Ephemeral;
  if (text == "one_hour") return CacheControl::OneHour;
  return std::nullopt;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 1 byte gives 3 / 3 * 4 = 4 characters, 4 bytes give 6 / 3
  // * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes of 0x80 and above from being sign-extended over their neighbours. "abc"
    // becomes 0x616263, which splits into 24, 22, 9 and 35, or "YWJj".
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    // Two left-over bytes fill three characters and one fills two, with the rest padded: "ab"
    // gives "YWI=" and "a" gives "YQ==".
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Calls itself for items and nested properties. Optional lists and maps are written whenever they
// are set, even if empty, so a set but empty enum_values comes out as [].
Json property_to_json(const PropertySchema& p) {
  Json out = Json::object();
  out["type"] = p.schema_type;
  if (p.description) out["description"] = *p.description;
  if (p.enum_values) out["enum"] = *p.enum_values;
  // The vector serves as an optional child: only its first element is written.
  if (!p.items.empty()) out["items"] = property_to_json(p.items.front());
  if (p.properties) {
    Json props = Json::object();
    for (const auto& [name, child] : *p.properties) props[name] = property_to_json(child);
    out["properties"] = std::move(props);
  }
  if (p.required) out["required"] = *p.required;
  if (p.default_value) out["default"] = *p.default_value;
  return out;
}

// Unlike in property_to_json, properties and required are plain containers here, so an empty one
// is left out. additional_properties is tested for presence, so false is still written.
Json schema_to_json(const ToolInputSchema& s) {
  Json out = Json::object();
  out["type"] = s.schema_type;
  if (s.description) out["description"] = *s.description;
  if (!s.properties.empty()) {
    Json props = Json::object();
    for (const auto& [name, child] : s.properties) props[name] = property_to_json(child);
    out["properties"] = std::move(props);
  }
  if (!s.required.empty()) out["required"] = s.required;
  if (s.additional_properties) out["additionalProperties"] = *s.additional_properties;
  return out;
}

}  // namespace nuvix_ai
