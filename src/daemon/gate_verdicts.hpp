// Reading a yes/no verdict out of a model's free-form reply: the JSON
// objects in the text, and the answers of the reply, forced-reply, memory
// and destructive-command gates and of the summarisers. Pure functions: no
// verdict is an empty result.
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

// The forced-reply gate's record.
struct ForceVerdict {
  bool force = false;
  std::string reason;
};

// The memory gate's record; `salience` lies in 0..1.
struct MemoryVerdict {
  bool keep = false;
  float salience = 0.4f;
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

// The three below take the last candidate object holding their key
// ("summary", "force", "keep"), even when its value is of the wrong kind;
// no earlier object is tried after it.
// The trimmed summary; none when it is blank or not a string.
std::optional<std::string> read_summary_verdict(std::string_view text);
// None when "force" is null, an array or an object.
std::optional<ForceVerdict> read_force_verdict(std::string_view text);
// A "keep" that cannot be read as a flag keeps the memory: the gate fails
// open, since a memory lost is worse than one kept needlessly.
std::optional<MemoryVerdict> read_memory_verdict(std::string_view text);

// The text, or "…" and its last `n` characters.
std::string keep_last_chars(std::string_view text, std::size_t n);

}  // namespace tolvane::daemon
