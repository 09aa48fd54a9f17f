// One short label per chat-service conversation for the companion's tool
// lines: its best name, with channels marked by a hash sign.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::daemon {

// The naming fields of a conversation as the chat service describes it;
// a field absent from the JSON or null is none.
struct Conversation {
  std::optional<std::string> name;
  std::optional<std::string> counterpart_display_name;  // "counterpartDisplayName"
  std::optional<std::string> slug;
  std::string kind;
};

// "# {name}" for a channel whose name does not start with "#", else the
// name; a blank name is "conversation".
std::string conversation_label(std::string_view kind, std::string_view name);

// The first of name, counterpart and slug that is not blank (trimmed),
// else the kind trimmed and in ASCII lower case, else "conversation";
// through `conversation_label`. Never empty.
std::string conversation_display_name(const Conversation& conversation);

}  // namespace tolvane::daemon
