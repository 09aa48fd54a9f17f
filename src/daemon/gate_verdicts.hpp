// Reading a yes/no verdict out of a model's free-form reply: the JSON
// objects in the text, the reply gate's record and the destructive
// classifier's answer. Pure functions: no verdict is an empty result.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::daemon {

// The reply gate's record.
struct SpeakVerdict {
  bool speak = false;
  std::string reason;
};

struct DestructiveVerdict {
  bool destructive = false;
  float confidence = 0.5f;
  std::string reason;
};

// An object with "speak" (a boolean) and an optional "reason" (a string),
// or an array [speak, reason?]; a duplicate or mistyped field is an error.
std::expected<SpeakVerdict, std::string> read_gate_verdict(const nlohmann::json& value);

// The "destructive" member read leniently: a boolean, a number (non-zero
// is yes) or a yes-word; none for a missing key, null, array or object.
std::optional<bool> destructive_flag(const nlohmann::json& value);

// Every balanced top-level {…} span of the text, in order, skipping braces
// inside JSON strings.
std::vector<std::string_view> json_objects_scan(std::string_view text);

// The classifier's verdict: the first candidate that calls the command
// destructive, else the last usable one. A candidate with a key given
// twice does not parse and gives nothing, so a reply cannot hide a "yes"
// behind a later "no" under the same key.
std::optional<DestructiveVerdict> read_destructive_verdict(std::string_view text);
std::optional<SpeakVerdict> read_speak_verdict(std::string_view text);

// The text, or "…" and its last `n` characters.
std::string keep_last_chars(std::string_view text, std::size_t n);

}  // namespace tolvane::daemon
