// The fixed set of things a vesk may ask of tolvane: the host-call names
// and their descriptions, the details of the four verbs that put a
// question to the person, and the checks that keep a vesk from typing a
// hidden command or an Enter into a shell.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvane {

enum class HostVerb : uint8_t {
  TilesList,
  AgentsList,
  ActivityRecent,
  MetersRead,
  ThemeRead,
  ShellOpen,
  ShellType,
  ClipboardWrite,
  TileFocus,
};

struct HostVerbRow {
  HostVerb verb;
  std::string_view name;
  bool asks;  // puts a question to the person before anything happens
  std::string_view description;
};

// The nine verbs, in table order.
const HostVerbRow* host_verb_rows();
inline constexpr size_t host_verb_count = 9;
std::optional<HostVerb> host_verb_from_name(std::string_view verb);
const HostVerbRow& host_verb_row(HostVerb verb);

// A declared host-call name ("tolvane:tiles.list"): its verb's description,
// or the refusal the review shows.
struct ParsedHostCall {
  bool accepted = false;
  std::optional<HostVerb> verb;
  std::string text;  // the description, or the refusal
};
ParsedHostCall parse_host_call(std::string_view name);

namespace verb_request {
struct ShellOpen {
  std::optional<std::string> cwd;  // absolute, checked
  std::optional<std::string> command;
  friend bool operator==(const ShellOpen&, const ShellOpen&) = default;
};
struct ShellType {
  std::string text;
  friend bool operator==(const ShellType&, const ShellType&) = default;
};
struct ClipboardWrite {
  std::string text;
  friend bool operator==(const ClipboardWrite&, const ClipboardWrite&) = default;
};
struct TileFocus {
  uint64_t id = 0;
  friend bool operator==(const TileFocus&, const TileFocus&) = default;
};
}  // namespace verb_request
using VerbRequest =
    std::variant<verb_request::ShellOpen, verb_request::ShellType, verb_request::ClipboardWrite, verb_request::TileFocus>;

inline constexpr size_t verb_details_cap = 262144;

// The details of an asking verb, or the refusal for the vesk. `home` is
// the user's home folder for "~" in a folder.
[[nodiscard]] std::expected<VerbRequest, std::string> parse_verb_details(HostVerb verb, std::string_view details,
                                                                         const std::optional<std::string>& home);

// Text typed at a shell prompt: no line break, no control character, no
// hidden direction marks, at most 1000 characters.
[[nodiscard]] std::expected<std::string, std::string> check_shell_text(std::string_view text);
// Clipboard text: line ends made LF, tabs allowed, other controls and
// direction marks refused, at most 16,384 characters.
[[nodiscard]] std::expected<std::string, std::string> check_clipboard_text(std::string_view text);
// An absolute local folder, "~" expanded, never climbing with "..".
[[nodiscard]] std::expected<std::string, std::string> check_folder(std::string_view text,
                                                                   const std::optional<std::string>& home);

// {"error":"<message>"}, the message JSON-escaped.
std::string host_error_json(std::string_view message);

}  // namespace tolvane

namespace tolvane {
// Outside text made one line that can't hide what it says: direction
// marks dropped, controls made spaces, white space collapsed, at most
// `limit` characters (the last one "…" when cut).
std::string safe_label_text(std::string_view text, size_t limit);
// A folder as tiles.list gives it: controls and direction marks removed,
// more than 300 characters cut to "…" and the last 299.
std::string verb_folder_text(std::string_view folder);
// Text a card shows for the person to approve as it will be used (typed
// at a prompt, or the folder a shell opens in): every character in place,
// white space as it is; controls written as "\x1b" and direction marks as
// "\u{202e}", so nothing can hide or reorder what it says. Past `limit`
// characters (an escape counts as its written length) the head is kept
// before "…", or with LabelEnd::Tail "…" comes before the tail, which is
// what names a long folder.
enum class LabelEnd : uint8_t { Head, Tail };
std::string exact_label_text(std::string_view text, size_t limit, LabelEnd keep = LabelEnd::Head);
}  // namespace tolvane
