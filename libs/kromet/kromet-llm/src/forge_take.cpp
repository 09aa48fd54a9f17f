// Takes: reading a reply in JSON mode or as text, ranking and accepting
// them; round records and their status lines; choosing models.
#include "kromet/forge_take.hpp"

#include "kromet/json_mode.hpp"
#include "kromet/parse.hpp"

#include <algorithm>
#include <limits>

namespace kromet {
namespace {

// Looks at Error severity alone, so a take whose issues are all warnings still passes here.
// Ranking and the good-enough test both use it.
bool has_error(const std::vector<DocIssue>& issues) {
  return std::any_of(issues.begin(), issues.end(),
                     [](const DocIssue& i) { return i.severity == IssueSeverity::Error; });
}

// The range test compares enumerator values, so the declaration order of IssueKind matters: a kind
// inserted between E101 and E106 would count as a repair too.
bool counts_as_repair(IssueKind kind) {
  return (kind >= IssueKind::E101 && kind <= IssueKind::E106) || kind == IssueKind::E505 || kind == IssueKind::E507;
}

// Turns a count of bad things into a key where larger is better: 0 stays 0 and 3 becomes -3.
// Clamping before the cast keeps huge counts at the negated int64 maximum, so neither the cast nor
// the negation can overflow.
std::int64_t saturated_negative(std::uint64_t n) {
  constexpr auto kMax = std::uint64_t(std::numeric_limits<std::int64_t>::max());
  return -std::int64_t(std::min(n, kMax));
}

}  // namespace

ForgeTake read_reply_document(const ForgeBrief& brief, std::string_view reply) {
  ForgeTake take;
  bool read = false;
  // JSON mode is tried first, and a reply that does not parse as a JsonDoc falls through to the
  // text reader. A JsonDoc that converts with errors does not fall back; its issues are kept.
  if (brief.json_mode) {
    auto parsed = parse_json_doc(reply);
    if (auto* doc = std::get_if<JsonDoc>(&parsed)) {
      auto converted = json_doc_convert(*doc, brief.palette, brief.canvas.width, brief.canvas.height);
      take.document = std::move(converted.document);
      take.issues = std::move(converted.issues);
      read = true;
    }
  }
  if (!read) {
    auto result = parse_reply_document(reply, true);
    take.document = std::move(result.document);
    take.issues = std::move(result.issues);
  }
  take.reply_text = std::string(reply);
  // Runs after either reader has filled the document, because ranking and acceptance read the
  // analysis from the take instead of computing it again.
  take.compiled = analyze_document(take.document);
  return take;
}

// Builds the key from a take already read and, where there was one, already judged by vision.
// Counts of bad things are negated, so a better take has the larger value in each field.
TakeRank take_rank_key(const ForgeTake& take, bool vision_required) {
  TakeRank rank;
  const bool has_sprite = !take.document.sprites.empty();
  rank.clean = !has_error(take.issues) && has_sprite;
  rank.changes = saturated_negative(take.character_changes);
  if (take.vision) {
    switch (take.vision->verdict) {
      case CriticVerdict::Yes: rank.vision_rank = 2; break;
      case CriticVerdict::No: rank.vision_rank = 0; break;
      // When vision is required, Unsure ranks as low as No; otherwise it sits between No (0) and
      // Yes (2).
      case CriticVerdict::Unsure: rank.vision_rank = vision_required ? 0 : 1; break;
    }
    rank.score = take.vision->score.value_or(0);
  } else {
    // A take nobody looked at ranks like an Unsure one, and its score keeps the default.
    rank.vision_rank = vision_required ? 0 : 1;
  }
  if (!has_sprite) {
    // A document without sprites may have no issues at all and would otherwise get the best
    // penalty, 0. It gets the lowest value saturated_negative can return.
    rank.penalty = -std::numeric_limits<std::int64_t>::max();
  } else {
    std::uint64_t errors = 0, repairs = 0;
    for (const auto& i : take.issues) {
      if (i.severity == IssueSeverity::Error) ++errors;
      // Counts issues, not the size of their repaired value. An issue that is both an Error and a
      // repaired kind adds to both counters, so it weighs 11.
      if (i.repaired != 0 && counts_as_repair(i.kind)) ++repairs;
    }
    std::uint64_t weighted = 0;
    // One error weighs as much as ten repairs: 2 errors and 3 repairs give 23, stored as -23.
    // Overflow goes to the maximum, which saturated_negative then clamps.
    if (__builtin_mul_overflow(errors, std::uint64_t(10), &weighted) ||
        __builtin_add_overflow(weighted, repairs, &weighted))
      weighted = std::numeric_limits<std::uint64_t>::max();
    rank.penalty = saturated_negative(weighted);
  }
  rank.notes = saturated_negative(report_notes(take.compiled).size());
  return rank;
}

bool take_is_good_enough(const ForgeTake& take, bool vision_required, std::uint8_t min_score) {
  constexpr float kMinFill = 0.08f, kMaxFill = 0.85f, kMinShare = 0.6f, kMinOverlap = 0.35f;
  if (has_error(take.issues)) return false;
  if (take.document.sprites.empty()) return false;
  for (const auto& s : take.compiled.sprites) {
    // Scattered pieces fail a sprite only from five pieces up, and only when the largest holds
    // less than 0.6 of it. This test applies to tiny sprites as well.
    if (s.empty || (s.pieces >= 5 && s.largest_share < kMinShare)) return false;
    // Tiny sprites skip the fill, colour and edge limits. For others a fill of 0.05 or 0.9 fails,
    // as does a single colour.
    if (!s.tiny && (s.fill < kMinFill || s.fill > kMaxFill || s.colors == 1 || s.full_edges >= 2)) return false;
  }
  for (const auto& a : take.compiled.anims)
    if (a.frozen || (a.frames >= 2 && a.min_overlap < kMinOverlap)) return false;
  if (vision_required) {
    // A missing look, No and Unsure all fail here. A Yes without a score passes; a score is
    // compared with min_score only when present.
    if (!take.vision || take.vision->verdict != CriticVerdict::Yes) return false;
    if (take.vision->score && *take.vision->score < min_score) return false;
  }
  return true;
}

std::string_view forge_phase_name(ForgePhase phase) {
  switch (phase) {
    case ForgePhase::Draft: return "draft";
    case ForgePhase::Restart: return "restart";
    case ForgePhase::Repair: return "repair";
    case ForgePhase::Revise: return "revise";
    case ForgePhase::Envision: return "envision";
    case ForgePhase::Look: return "look";
    case ForgePhase::Animate: return "animate";
    case ForgePhase::Watch: return "watch";
  }
  // Reached only by a value outside the cases above, which is then shown as a draft.
  return "draft";
}

ForgeRound forge_round_record(std::uint32_t round, ForgePhase phase, const ForgeChatReply& reply,
                              const std::vector<DocIssue>& issues, std::vector<std::string> feedback, bool kept,
                              std::string note) {
  // The vision field is left at its default; without it forge_step_summary prints the counts line
  // even for Look and Watch rounds.
  ForgeRound out;
  out.phase = phase;
  out.round = round;
  out.kept = kept;
  out.note = std::move(note);
  out.reply_text = reply.message.content;
  out.feedback = std::move(feedback);
  out.duration_ms = reply.duration_ms;
  out.eval_count = reply.eval_count;
  out.stop_reason = reply.stop_reason;
  // Issues of any other severity are not counted, so a round holding only those is summarised as
  // clean.
  for (const auto& i : issues) {
    if (i.severity == IssueSeverity::Error) ++out.errors;
    if (i.severity == IssueSeverity::Warning) ++out.warnings;
  }
  return out;
}

std::string forge_step_summary(const ForgeRound& round) {
  const bool vision_round = round.phase == ForgePhase::Look || round.phase == ForgePhase::Watch;
  // Both conditions matter: a Look round without a verdict uses the general line below. With one,
  // the result is like: look — reads as "cat" (yes, 8/10).
  if (round.vision && vision_round) {
    const auto& v = *round.vision;
    const std::string label = round.phase == ForgePhase::Look ? "look \u2014 reads as" : "watch \u2014 moves as";
    const std::string verdict = v.verdict == CriticVerdict::Yes ? "yes" : v.verdict == CriticVerdict::No ? "no" : "unsure";
    const std::string score = v.score ? ", " + std::to_string(*v.score) + "/10" : "";
    return label + " \"" + v.reads_as + "\" (" + verdict + score + ")";
  }
  const std::string counts = round.errors == 0 && round.warnings == 0
                                 ? "clean"
                                 : std::to_string(round.errors) + " error(s), " + std::to_string(round.warnings) +
                                       " warning(s)";
  return std::string(forge_phase_name(round.phase)) + " \u2014 round " + std::to_string(round.round) + " (" + counts +
         ") \u2014 " + round.note;
}

std::optional<std::string> find_model(const std::vector<TagModel>& models, std::string_view wanted) {
  // Exact names get a full pass first, so an exact match late in the list beats a tagged match
  // early in it.
  for (const auto& m : models)
    if (m.name == wanted) return m.name;
  // Accepts a name without its tag: "abc" finds "abc:8b" but not "abcd:8b". The size test comes
  // first so that indexing at wanted.size() stays inside the name.
  for (const auto& m : models)
    if (m.name.size() > wanted.size() && m.name.starts_with(wanted) && m.name[wanted.size()] == ':') return m.name;
  return std::nullopt;
}

std::optional<std::string> pick_vision_model(const std::vector<TagModel>& models,
                                             const std::optional<std::string>& wanted) {
  // A named model is taken by name alone, without checking its capabilities. If it is not listed
  // the result is empty, with no automatic choice in its place.
  if (wanted) return find_model(models, *wanted);
  // Holds pointers into models, which stays unchanged for the whole call; only the chosen name is
  // copied out.
  std::vector<const TagModel*> seeing;
  for (const auto& m : models)
    if (std::find(m.capabilities.begin(), m.capabilities.end(), "vision") != m.capabilities.end()) seeing.push_back(&m);
  if (seeing.empty()) return std::nullopt;
  // Puts the smallest size key first. The stable sort keeps list order among equal keys, so the
  // same list gives the same choice.
  std::stable_sort(seeing.begin(), seeing.end(), [](const TagModel* a, const TagModel* b) {
    return parameter_size_key(*a) < parameter_size_key(*b);
  });
  return seeing.front()->name;
}

}  // namespace kromet
