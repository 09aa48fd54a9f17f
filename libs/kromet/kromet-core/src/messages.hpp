// Every message and hint the document core writes, as one table: a row per
// situation with its issue kind, message and hint. `{}` marks where a value
// goes, filled in order.
#pragma once

#include "kromet/model.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

namespace kromet {

enum class Msg : std::uint16_t {
  // document and header
  EmptyDocument, MissingHeader, NotADocument, NoVersion, WrongVersion, UnknownLine, HeldBackLines,
  OutsideAnim, NoSpritesNoAnims, InferredSize, PixelTotal,
  // sizes
  SizeNotASize, SizeZero, SizeTooLarge, SpriteTooBig,
  // palettes
  UnknownPalette, NotAPaletteEntry, EmptyPalette,
  // sprites and rows
  SpriteNoName, UnusableName, RowShort, RowLong, RowsMissing, RowsSurplus, UnknownKeySuggest,
  UnknownKeyList, MoreUnknownKeys, SpacesInRow,
  // drawings
  DrawNoName, DrawWord, FromNoSprite, FromMissing, NotAShapeLine, NoShapes, TooManyShapes, DrewNothing,
  // anims, steps and tweens
  AnimNoName, AnimWord, NeedsValue, NotADuration, NotAFrameRate, StepPlacesNothing, StepNoSprite,
  UnclosedBracket, BadOffset, NoSpriteName, NotATransform, TransformKey, TweenNoEffect, NotAnEffect,
  NotASetting, FramesRange, AmountRange, TotalNotDuration,
  // the reply reader's notes
  FenceNote, PreambleNote, FencePreambleNote,
  // baking and budget
  BakeNoSprite, BakeNoFrames, BudgetAnims, BudgetFrames, BudgetWork,
  // critique
  DuplicateSprite, DuplicateAnim, NeverDrawn, NoAnimation, AnimNoSteps, AllFramesIdentical,
  FramesIdentical, OffCanvas, SpriteEmpty, SpriteOneColor, SpriteCutOff, SpriteUnused, ColorUnused,
  // shape lines
  ShapeNotAShape, ShapeOn, ShapeShadeArgs, ShapeMirrorArgs, ShapeStampArgs, ShapeOutlineArgs,
  ShapeOutlineDot, ShapeMissing, ShapeNotAColor, ShapeKeySuggest, ShapeKeyList, ShapeFewPoints,
  ShapeManyPoints, ShapeNotAPoint, ShapeNotASize, ShapeNegativeRadius,
  // JSON mode
  JsonTooBig, JsonUnknownKey, JsonNotAnEffect, JsonNotATransform, JsonUnusableSprite,
  JsonUnusableAnim, JsonUnusableReference, JsonAmountRange,
};

struct MessageRow {
  Msg id;
  IssueKind kind;
  std::string_view message;
  std::string_view hint;  // empty: the issue has no hint
};

const MessageRow& message_row(Msg id);

// The one-line summary of the shape vocabulary used in hints.
std::string_view shape_list_text();

// Fills each `{}` of the template with the next value.
std::string fill(std::string_view tpl, std::initializer_list<std::string_view> values);

// The severity a kind's code letter stands for: E error, W warning, A advice.
IssueSeverity default_severity(IssueKind kind);

// An issue of the row, its message and hint filled, with the code's severity.
DocIssue make_issue(Msg id, SourcePos pos, std::initializer_list<std::string_view> message_values,
                    std::initializer_list<std::string_view> hint_values = {});

// In a lenient reading a repairable error becomes a repaired warning.
DocIssue lenient(DocIssue issue, bool lenient_reading);

inline std::string num(std::uint64_t v) { return std::to_string(v); }
inline std::string num(std::int64_t v) { return std::to_string(v); }
inline std::string num(std::uint32_t v) { return std::to_string(v); }
inline std::string num(std::int32_t v) { return std::to_string(v); }

}  // namespace kromet
