// The companion's persona: its nine traits and its model of the user, each
// a number between 0 and 1, the small changes a reflection or a tool call
// proposes to them, and persona.json, which keeps them between runs.
#pragma once

#include "records/json_record.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvane::daemon {

// Also the order of persona.json and of any positional form.
struct PersonalityVector {
  float helpful = 0.8f, blunt = 0.65f, curious = 0.7f, perfectionist = 0.85f, playful = 0.55f, focus = 0.65f,
        confidence = 0.7f, urgency = 0.3f, frustration = 0.15f;
  friend bool operator==(const PersonalityVector&, const PersonalityVector&) = default;
};

struct UserModel {
  float patience = 0.65f, detail_preference = 0.8f, exploration_vs_goal = 0.6f, energy = 0.75f, urgency = 0.3f;
  friend bool operator==(const UserModel&, const UserModel&) = default;
};

// A proposed change of the traits, field by field, with the reason given.
struct PersonalityDelta {
  float helpful = 0, blunt = 0, curious = 0, perfectionist = 0, playful = 0, focus = 0, confidence = 0, urgency = 0,
        frustration = 0;
  std::string reason;
  friend bool operator==(const PersonalityDelta&, const PersonalityDelta&) = default;
};

struct UserModelDelta {
  float patience = 0, detail_preference = 0, exploration_vs_goal = 0, energy = 0, urgency = 0;
  std::string reason;
  friend bool operator==(const UserModelDelta&, const UserModelDelta&) = default;
};

// The content of persona.json; the defaults are the default persona's.
struct PersonaSnapshot {
  std::string name = "Daemon";
  std::uint32_t version = 1;  // copied through unchanged
  PersonalityVector traits;
  UserModel user_model;
  std::uint64_t revision = 0;  // changes applied since the persona was made
  friend bool operator==(const PersonaSnapshot&, const PersonaSnapshot&) = default;
};

// The readers take an object (keys in any order, unknown ones skipped, a
// key twice refused) or an array of the values in field order. In a delta
// every field may be missing: a missing or null number is 0, and so is one
// too large for a 32-bit float (it would read as infinity, and a clamp
// keeps infinity and NaN as they are); a missing reason is empty. Of the
// traits the first five are required, the other four and all of the user
// model take the defaults above.
records::Read<PersonaSnapshot> read_persona_snapshot(records::Reader& r, const records::Json& value);
records::Read<PersonalityVector> read_personality_vector(records::Reader& r, const records::Json& value);
records::Read<UserModel> read_user_model(records::Reader& r, const records::Json& value);
records::Read<PersonalityDelta> read_personality_delta(records::Reader& r, const records::Json& value);
records::Read<UserModelDelta> read_user_model_delta(records::Reader& r, const records::Json& value);

// The written form: every field in order, the reason last; each float in
// its shortest form, null when it is not finite.
records::Json personality_delta_json(const PersonalityDelta& delta);
records::Json user_model_delta_json(const UserModelDelta& delta);

// persona.json's text, and its reading; the refusal names its field.
std::expected<PersonaSnapshot, std::string> persona_read(std::string_view text);
// Two-space indentation, keys in field order, floats in their shortest
// form (null when not finite), no line break after the closing brace.
std::string persona_json(const PersonaSnapshot& persona);

// A change applied: each delta kept within ±0.08 (one that is not finite
// counts as 0), then every value within [0.05, 0.95], also those whose
// delta is 0. Returns the change actually applied, with the reason.
PersonalityDelta apply_personality_delta(PersonalityDelta delta, PersonalityVector& traits);
UserModelDelta apply_user_model_delta(UserModelDelta delta, UserModel& user_model);

// Where the persona and its model of the user stand to each other in a
// space of five ways of working (pace, urgency, focus, depth, play), which
// the prompt uses to set the tone.
// A value that is not finite reads 0.
struct Rapport {
  float cosine = 0;  // 0 when either vector is all zeros
  float urgency_gap = 0, energy_gap = 0, depth_gap = 0;
  // "rapport=+0.42 (urgency_gap=-0.10, energy_gap=+0.05, depth_gap=+0.00)",
  // at most 96 bytes, kept inline.
  std::string_view gloss() const { return {gloss_bytes.data(), gloss_size}; }
  std::array<char, 96> gloss_bytes{};
  std::uint8_t gloss_size = 0;
};
Rapport rapport_compute(const UserModel& user_model, const PersonalityVector& traits);

// The companion's live persona. One lock guards it (the handle's), held
// across a change, its revision and its save.
struct PersonaState {
  PersonaSnapshot snapshot;  // its revision as last written
  std::filesystem::path daemon_md_path;
  std::filesystem::path persona_path;
  std::uint64_t revision = 0;  // raised by 1 for each applied change
  // Set when an unreadable persona.json could not be kept aside: a save
  // would replace the user's file, so every save fails with this instead.
  std::optional<std::error_code> save_refused;
};

// The persona at start: the file's, or the default persona when the file
// is missing or does not read. A file that exists but does not read is
// first kept beside it under a name not taken yet ("persona.json.unreadable",
// then "persona.json.unreadable-2", …), never overwritten. A revision of 0
// is saved at once, so a first start leaves a whole file behind.
PersonaState persona_open(const std::filesystem::path& persona_path, const std::filesystem::path& daemon_md_path);

// Copies the live revision into the snapshot and replaces persona.json
// whole, owner read and write only; a crash leaves the old file or the new
// one. The system's error when that fails.
[[nodiscard]] std::expected<void, std::error_code> persona_save(PersonaState& state);

// Adds "- [<now as %Y-%m-%dT%H:%MZ>] <text>" to the "## Recent reflections"
// section of daemon.md (the heading is added at the end when there is none
// yet). A text that is blank once trimmed writes nothing. A daemon.md that
// exists but cannot be read as UTF-8 text is left as it is and its error
// returned; a link at its name is followed, so a user's link stays.
[[nodiscard]] std::expected<void, std::error_code> append_recent_reflection(const PersonaState& state,
                                                                           std::string_view text,
                                                                           std::chrono::system_clock::time_point now);

}  // namespace tolvane::daemon
