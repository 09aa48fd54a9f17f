// A drawing round's reply read into a take (document, issues, measurements),
// the key that ranks takes, the acceptance test, and the record each round
// leaves with its one-line status.
#pragma once

#include "kromet/forge_critic.hpp"
#include "kromet/measure.hpp"
#include "kromet/model.hpp"
#include "kromet/ollama.hpp"
#include "kromet/palette.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kromet {

struct ForgeBrief {
  std::string subject;
  std::optional<std::string> motion;
  std::optional<std::uint32_t> frames;
  bool json_mode = false;
  bool sees_pictures = false;
  std::uint8_t min_score = 0;
  CanvasSizeU16 canvas{16, 16};
  Palette palette;
  std::optional<PixelDocument> rough;
  std::optional<std::vector<std::uint8_t>> subject_picture;  // PNG
};

struct ForgeTake {
  PixelDocument document;
  std::vector<DocIssue> issues;
  DocReport compiled;
  std::string reply_text;
  std::optional<CriticReading> vision;
  std::uint64_t character_changes = 0;
};

struct TakeRank {
  bool clean = false;
  std::int64_t changes = 0;
  std::uint8_t vision_rank = 0;
  std::uint8_t score = 0;
  std::int64_t penalty = 0;
  std::int64_t notes = 0;
  auto operator<=>(const TakeRank&) const = default;
};

// Never fails: whatever the reply holds becomes a document with issues.
ForgeTake read_reply_document(const ForgeBrief& brief, std::string_view reply);
TakeRank take_rank_key(const ForgeTake& take, bool vision_required);
bool take_is_good_enough(const ForgeTake& take, bool vision_required, std::uint8_t min_score);

enum class ForgePhase : std::uint8_t { Draft, Restart, Repair, Revise, Envision, Look, Animate, Watch };
std::string_view forge_phase_name(ForgePhase phase);

struct ForgeRound {
  ForgePhase phase = ForgePhase::Draft;
  std::uint32_t round = 0;
  bool kept = false;
  std::string note;
  std::string reply_text;
  std::vector<std::string> feedback;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint32_t> eval_count;
  StopReason stop_reason;
  std::uint64_t errors = 0;
  std::uint64_t warnings = 0;
  std::optional<CriticReading> vision;
};

ForgeRound forge_round_record(std::uint32_t round, ForgePhase phase, const ForgeChatReply& reply,
                              const std::vector<DocIssue>& issues, std::vector<std::string> feedback, bool kept,
                              std::string note);
// "revise — round 3 (1 error(s), 0 warning(s)) — kept", or for a judged
// picture `look — reads as "a fox" (yes, 8/10)`.
std::string forge_step_summary(const ForgeRound& round);

// A model of that exact name, else the first tagged "name:…".
std::optional<std::string> find_model(const std::vector<TagModel>& models, std::string_view wanted);
// The wanted model, or the smallest one that lists "vision".
std::optional<std::string> pick_vision_model(const std::vector<TagModel>& models,
                                             const std::optional<std::string>& wanted);

}  // namespace kromet
