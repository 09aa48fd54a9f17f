// The persona's records: their readers, their written forms and the rule
// that applies a change.
#include "daemon/persona.hpp"

#include "base/json.hpp"
#include "records/wire.hpp"

#include <base/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace tolvane::daemon {
namespace {

using records::Field;
using records::Json;
using records::Presence;
using records::Problem;
using records::Read;
using records::Reader;

// Position in this table is the index read_record hands to the callback in read_floats, so it must
// match trait_members entry for entry. persona_json uses the same table for its keys, so renaming
// one changes both what is accepted and what is written.
constexpr Field trait_fields[] = {
    {"helpful", Presence::Required},     {"blunt", Presence::Required},       {"curious", Presence::Required},
    {"perfectionist", Presence::Required}, {"playful", Presence::Required},   {"focus", Presence::Defaulted},
    {"confidence", Presence::Defaulted}, {"urgency", Presence::Defaulted},    {"frustration", Presence::Defaulted},
};
// All these pointers have the same type, so the compiler cannot notice two swapped entries; a swap
// would store one trait under another's name. Index 2, for example, must be curious here, in
// trait_fields and in both delta tables.
constexpr std::array<float PersonalityVector::*, 9> trait_members = {
    &PersonalityVector::helpful, &PersonalityVector::blunt,      &PersonalityVector::curious,
    &PersonalityVector::perfectionist, &PersonalityVector::playful, &PersonalityVector::focus,
    &PersonalityVector::confidence, &PersonalityVector::urgency,  &PersonalityVector::frustration,
};

// None of these is required, so an empty user_model object still reads and leaves the defaults of
// UserModel in place.
constexpr Field user_fields[] = {
    {"patience", Presence::Defaulted}, {"detail_preference", Presence::Defaulted},
    {"exploration_vs_goal", Presence::Defaulted}, {"energy", Presence::Defaulted},
    {"urgency", Presence::Defaulted},
};
// Same order as user_fields, and as user_delta_members, which apply_user_model_delta walks with
// the same index.
constexpr std::array<float UserModel::*, 5> user_members = {
    &UserModel::patience, &UserModel::detail_preference, &UserModel::exploration_vs_goal, &UserModel::energy,
    &UserModel::urgency,
};

// A delta's fields: the record's own names, each optional, then the reason.
constexpr Field personality_delta_fields[] = {
    {"helpful", Presence::Optional},     {"blunt", Presence::Optional},   {"curious", Presence::Optional},
    {"perfectionist", Presence::Optional}, {"playful", Presence::Optional}, {"focus", Presence::Optional},
    {"confidence", Presence::Optional},  {"urgency", Presence::Optional}, {"frustration", Presence::Optional},
    {"reason", Presence::Optional},
};
// One entry shorter than personality_delta_fields: the reason is text and has no float member, so
// its index, 9, equals this array's size. read_delta relies on that to tell it apart.
constexpr std::array<float PersonalityDelta::*, 9> personality_delta_members = {
    &PersonalityDelta::helpful, &PersonalityDelta::blunt,      &PersonalityDelta::curious,
    &PersonalityDelta::perfectionist, &PersonalityDelta::playful, &PersonalityDelta::focus,
    &PersonalityDelta::confidence, &PersonalityDelta::urgency,  &PersonalityDelta::frustration,
};

// The reason must stay last, at index 5, just past the five entries of user_delta_members.
constexpr Field user_delta_fields[] = {
    {"patience", Presence::Optional}, {"detail_preference", Presence::Optional},
    {"exploration_vs_goal", Presence::Optional}, {"energy", Presence::Optional},
    {"urgency", Presence::Optional}, {"reason", Presence::Optional},
};
constexpr std::array<float UserModelDelta::*, 5> user_delta_members = {
    &UserModelDelta::patience, &UserModelDelta::detail_preference, &UserModelDelta::exploration_vs_goal,
    &UserModelDelta::energy, &UserModelDelta::urgency,
};

// Reads a record made only of floats. `fields` and `members` must have the same length and order,
// since the index of a field picks the member without a bounds check. Values are stored as read,
// with no check against the 0 to 1 range; a value outside it stays until apply_one next clamps
// that member.
template <typename R, std::size_t N>
Read<R> read_floats(Reader& r, const Json& value, std::string_view name, std::span<const Field> fields,
                    const std::array<float R::*, N>& members) {
  // Value-initialised, so the member initialisers of R supply what a Defaulted field lacks in the
  // input.
  R out{};
  auto done = records::read_record(r, value, name, fields, [&](std::size_t i, const Json& v) {
    return records::store(r.float32(v), out.*members[i]);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// A delta: its numbers, then the reason. A number a float cannot hold
// counts as no change, like a missing one.
template <typename R, std::size_t N>
Read<R> read_delta(Reader& r, const Json& value, std::string_view name, std::span<const Field> fields,
                   const std::array<float R::*, N>& members) {
  R out{};
  auto done = records::read_record(r, value, name, fields, [&](std::size_t i, const Json& v) -> std::expected<void, Problem> {
    // Must come before members[i] is used: the reason's index is N, one past the end of the array.
    if (i == N) return records::store(r.text(v), out.reason);
    auto number = r.float32(v);
    // A value that is not readable as a number still refuses the whole delta; only a number that
    // reads as not finite is softened to 0 below.
    if (!number) return std::unexpected(std::move(number.error()));
    out.*members[i] = std::isfinite(*number) ? *number : 0.0f;
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// Runs over the N members, not over `fields`, so a delta's table with its extra reason entry can
// be passed as well; that last key is left for delta_json to write.
template <typename R, std::size_t N>
Json floats_json(const R& record, std::span<const Field> fields, const std::array<float R::*, N>& members) {
  Json out = Json::object();
  for (std::size_t i = 0; i < N; ++i) out[std::string(fields[i].key)] = records::float32_json(record.*members[i]);
  return out;
}

// Adds the reason after the numbers, which keeps the written order equal to the order of the
// delta's field table.
template <typename R, std::size_t N>
Json delta_json(const R& delta, std::span<const Field> fields, const std::array<float R::*, N>& members) {
  Json out = floats_json(delta, fields, members);
  out["reason"] = delta.reason;
  return out;
}

// Within ±0.08 per change, and the value within [0.05, 0.95] whatever the
// change; a change that is not finite would carry NaN into the persona
// (a clamp keeps NaN) and so counts as none.
float apply_one(float delta, float& value) {
  // A delta of 0.5 becomes 0.08 and one of -0.03 stays as it is, so a single proposal cannot swing
  // a trait far.
  const float d = std::isfinite(delta) ? std::clamp(delta, -0.08f, 0.08f) : 0.0f;
  // The sum is clamped, not only the delta: 0.65 with 0.08 gives 0.73, while 0.93 with 0.08 would
  // give 1.01 and stops at 0.95.
  value = std::clamp(value + d, 0.05f, 0.95f);
  return d;
}

}  // namespace

Read<PersonaSnapshot> read_persona_snapshot(Reader& r, const Json& value) {
  // The case numbers in the switch below are positions in this table, so a field added or moved
  // here needs its case changed too; the last one, revision, is taken by the default branch.
  static constexpr Field fields[] = {{"name", Presence::Required},       {"version", Presence::Required},
                                     {"traits", Presence::Required},     {"user_model", Presence::Optional},
                                     {"revision", Presence::Required}};
  PersonaSnapshot out;
  auto done = records::read_record(r, value, "struct PersonaSnapshot", fields,
                                   [&](std::size_t i, const Json& v) -> std::expected<void, Problem> {
                                     switch (i) {
                                       case 0: return records::store(r.text(v), out.name);
                                       case 1: return records::store(records::read_value<std::uint32_t>(r, v), out.version);
                                       case 2: return records::store(read_personality_vector(r, v), out.traits);
                                       // When user_model is absent this case has nothing to store
                                       // and `out` keeps the default user model.
                                       case 3: return records::store(read_user_model(r, v), out.user_model);
                                       default: return records::store(records::read_value<std::uint64_t>(r, v), out.revision);
                                     }
                                   });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// A refusal comes back as text; persona_open logs it as the fault and then moves the file aside.
std::expected<PersonaSnapshot, std::string> persona_read(std::string_view text) {
  return records::wire_read_with(text, read_persona_snapshot);
}

// The keys must stay those read_persona_snapshot looks for. If a required one were renamed only
// here, the next start would find the saved file unreadable and fall back to the default persona.
std::string persona_json(const PersonaSnapshot& persona) {
  Json out = Json::object();
  out["name"] = persona.name;
  out["version"] = persona.version;
  out["traits"] = floats_json(persona.traits, trait_fields, trait_members);
  out["user_model"] = floats_json(persona.user_model, user_fields, user_members);
  out["revision"] = persona.revision;
  return json::write(out, json::Layout::Indented);
}

// Changes `traits` in place but neither raises the revision nor saves; the caller does both, under
// the lock that guards PersonaState. `delta` is taken by value so that its reason can be moved
// into the result.
PersonalityDelta apply_personality_delta(PersonalityDelta delta, PersonalityVector& traits) {
  PersonalityDelta applied;
  // Every trait goes through apply_one, also those with a delta of 0, so a value of 0.99 read from
  // the file drops to 0.95 on the first change of any trait.
  for (std::size_t i = 0; i < trait_members.size(); ++i)
    applied.*personality_delta_members[i] = apply_one(delta.*personality_delta_members[i], traits.*trait_members[i]);
  applied.reason = std::move(delta.reason);
  return applied;
}

// The counterpart of apply_personality_delta for the user model, with the same limits and the same
// duties left to the caller.
UserModelDelta apply_user_model_delta(UserModelDelta delta, UserModel& user_model) {
  UserModelDelta applied;
  for (std::size_t i = 0; i < user_members.size(); ++i)
    applied.*user_delta_members[i] = apply_one(delta.*user_delta_members[i], user_model.*user_members[i]);
  applied.reason = std::move(delta.reason);
  return applied;
}

// Builds two five-number vectors, one per side, and takes their cosine, then three plain
// differences. With the default persona and user model the vectors are (0.75, 0.3, 0.65, 0.475,
// 0.55) and (0.75, 0.3, 0.8, 0.35, 0.6), which give a cosine of about 0.99.
Rapport rapport_compute(const UserModel& user_model, const PersonalityVector& traits) {
  // Playfulness counts against depth, so the difference can fall below 0: blunt and perfectionist
  // at 0.05 with playful at 0.95 give -0.425, clamped to 0. The defaults give 0.75 - 0.275 =
  // 0.475.
  const float depth = std::clamp((traits.blunt + traits.perfectionist) / 2.0f - traits.playful / 2.0f, 0.0f, 1.0f);
  const std::array<float, 5> persona = {(traits.helpful + traits.curious) / 2.0f, traits.urgency, traits.focus, depth,
                                        traits.playful};
  // Each entry faces the one at the same index in `persona`, so the two lists must be reordered
  // together. Patience is inverted because an impatient user is set against the persona's depth:
  // 0.65 becomes 0.35.
  const std::array<float, 5> user = {user_model.energy, user_model.urgency, user_model.detail_preference,
                                     1.0f - user_model.patience, user_model.exploration_vs_goal};
  float dot = 0, persona_square = 0, user_square = 0;
  for (std::size_t i = 0; i < persona.size(); ++i) {
    dot += persona[i] * user[i];
    persona_square += persona[i] * persona[i];
    user_square += user[i] * user[i];
  }
  // Needed because the readers do not limit the range: squares of very large values overflow to
  // infinity, and infinity divided by infinity is NaN.
  const auto finite_or_zero = [](float value) { return std::isfinite(value) ? value : 0.0f; };
  Rapport rapport;
  // The zero test avoids 0/0 when one side has no length. While all inputs lie between 0 and 1 no
  // entry is negative, so the cosine is not negative either.
  rapport.cosine = finite_or_zero(persona_square == 0.0f || user_square == 0.0f
                                      ? 0.0f
                                      : dot / (std::sqrt(persona_square) * std::sqrt(user_square)));
  // Gaps are persona minus user, so a positive one means the persona has more. They use single
  // traits, not the vectors above: with the defaults the energy gap is 0.55 - 0.75 = -0.20 and the
  // depth gap, from focus, is 0.65 - 0.8 = -0.15.
  rapport.urgency_gap = finite_or_zero(traits.urgency - user_model.urgency);
  rapport.energy_gap = finite_or_zero(traits.playful - user_model.energy);
  rapport.depth_gap = finite_or_zero(traits.focus - user_model.detail_preference);
  const std::string gloss = fmt::format("rapport={:+.2f} (urgency_gap={:+.2f}, energy_gap={:+.2f}, depth_gap={:+.2f})",
                                        rapport.cosine, rapport.urgency_gap, rapport.energy_gap, rapport.depth_gap);
  // Ordinary values give about 68 bytes, but a huge finite number prints dozens of digits and
  // could pass the 96 the array holds, so the text is cut before the copy.
  const std::string_view kept = ::base::utf8_byte_prefix(gloss, rapport.gloss_bytes.size());
  std::copy(kept.begin(), kept.end(), rapport.gloss_bytes.begin());
  // No terminator is written, so gloss() depends on this size; at most 96, it fits in the byte.
  rapport.gloss_size = static_cast<std::uint8_t>(kept.size());
  return rapport;
}

Read<PersonalityVector> read_personality_vector(Reader& r, const Json& value) {
  return read_floats<PersonalityVector>(r, value, "struct PersonalityVector", trait_fields, trait_members);
}

Read<UserModel> read_user_model(Reader& r, const Json& value) {
  return read_floats<UserModel>(r, value, "struct UserModel", user_fields, user_members);
}

Read<PersonalityDelta> read_personality_delta(Reader& r, const Json& value) {
  return read_delta<PersonalityDelta>(r, value, "struct PersonalityDelta", personality_delta_fields,
                                      personality_delta_members);
}

Read<UserModelDelta> read_user_model_delta(Reader& r, const Json& value) {
  return read_delta<UserModelDelta>(r, value, "struct UserModelDelta", user_delta_fields, user_delta_members);
}

Json personality_delta_json(const PersonalityDelta& delta) {
  return delta_json(delta, personality_delta_fields, personality_delta_members);
}

Json user_model_delta_json(const UserModelDelta& delta) {
  return delta_json(delta, user_delta_fields, user_delta_members);
}

}  // namespace tolvane::daemon
