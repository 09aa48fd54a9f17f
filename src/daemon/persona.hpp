// The companion's persona: its nine traits and its model of the user, each
// a number between 0 and 1, the small changes a reflection or a tool call
// proposes to them, and persona.json, which keeps them between runs.
#pragma once

#include "records/json_record.hpp"

#include <cstdint>
#include <string>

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

// The readers take an object (keys in any order, unknown ones skipped, a
// key twice refused) or an array of the values in field order. In a delta
// every field may be missing: a missing or null number is 0, and so is one
// too large for a 32-bit float (it would read as infinity, and a clamp
// keeps infinity and NaN as they are); a missing reason is empty. Of the
// traits the first five are required, the other four and all of the user
// model take the defaults above.
records::Read<PersonalityVector> read_personality_vector(records::Reader& r, const records::Json& value);
records::Read<UserModel> read_user_model(records::Reader& r, const records::Json& value);
records::Read<PersonalityDelta> read_personality_delta(records::Reader& r, const records::Json& value);
records::Read<UserModelDelta> read_user_model_delta(records::Reader& r, const records::Json& value);

// The written form: every field in order, the reason last; each float in
// its shortest form, null when it is not finite.
records::Json personality_delta_json(const PersonalityDelta& delta);
records::Json user_model_delta_json(const UserModelDelta& delta);

}  // namespace tolvane::daemon
