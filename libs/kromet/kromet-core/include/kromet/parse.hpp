// Reading the text format. `parse_reply_document` is the one way in: it
// cleans a model's reply (fences, preamble, look-alike characters, echoed
// line numbers), reads it with `parse_document`, critiques the result and
// sorts the issues. Reading never fails: every problem is a coded issue.
#pragma once

#include "kromet/model.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kromet {

struct SourceLine {
  std::string text;
  std::uint32_t line = 0;  // 1-based number in the text as received
};

// The parser's working record, shared by the block readers.
struct ParseState {
  std::vector<SourceLine> lines;
  std::vector<DocIssue> issues;
  std::uint64_t dropped_count = 0;
  std::optional<std::pair<std::string, SourcePos>> first_dropped;
  std::uint64_t unreadable_reported = 0;
  std::uint64_t held_back_count = 0;
  std::uint32_t held_back_first = 0;
  std::uint32_t held_back_last = 0;
  bool held_back_strict = false;
  std::size_t cursor = 0;
  std::uint64_t pixel_total = 0;
  bool lenient = false;
};

struct ReadResult {
  PixelDocument document;
  std::vector<DocIssue> issues;
};

// Any text to a document and its complete, sorted issue list.
ReadResult parse_reply_document(std::string_view text, bool lenient);

// Reads the state's lines from its cursor to the end.
PixelDocument parse_document(ParseState& state);

// The reader of one `anim` block; the header line has just been consumed.
std::optional<Anim> parse_anim_block(ParseState& state, const SourceLine& header, const Palette& palette);
std::optional<Placement> parse_placement(ParseState& state, std::string_view text, SourcePos pos,
                                         const Palette& palette);
std::optional<TweenEffect> parse_tween_effect(std::string_view word);
std::optional<LoopMode> parse_loop_mode(std::string_view word);

// "bob", "sway", ... and the defaults a tween line falls back to.
std::string_view effect_name(TweenEffect effect);
std::string_view effect_description(TweenEffect effect);
std::uint32_t effect_default_frames(TweenEffect effect);
std::int32_t effect_default_amount(TweenEffect effect);
std::string_view loop_mode_name(LoopMode mode);

}  // namespace kromet
