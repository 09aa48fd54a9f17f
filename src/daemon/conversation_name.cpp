// Labels for chat-service conversations.
#include "daemon/conversation_name.hpp"

#include "base/text.hpp"

#include <base/white_space.hpp>

#include <fmt/format.h>

namespace tolvane::daemon {

std::string conversation_label(std::string_view kind, std::string_view name) {
  std::string_view trimmed = ::base::trim_white_space(name);
  if (trimmed.empty()) trimmed = "conversation";
  // The kind matches in any ASCII case: "Channel" with " ops " gives "# ops", while "#ops" stays
  // as it is.
  if (text::ascii_lower(kind) == "channel" && !trimmed.starts_with('#')) return fmt::format("# {}", trimmed);
  return std::string(trimmed);
}

std::string conversation_display_name(const Conversation& conversation) {
  std::string chosen;
  for (const auto* field : {&conversation.name, &conversation.counterpart_display_name, &conversation.slug})
    if (*field)
      if (std::string_view trimmed = ::base::trim_white_space(**field); !trimmed.empty()) {
        chosen = trimmed;
        break;
      }
  // Still empty only when all three fields were absent or blank; a nameless "Channel" then ends up
  // as "# channel".
  if (chosen.empty()) {
    chosen = text::ascii_lower(::base::trim_white_space(conversation.kind));
    if (chosen.empty()) chosen = "conversation";
  }
  return conversation_label(conversation.kind, chosen);
}

}  // namespace tolvane::daemon
