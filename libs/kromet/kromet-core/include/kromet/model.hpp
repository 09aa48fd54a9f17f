// The in-memory pixel-art document: palette, sprites as pixel grids, anims
// made of steps and tweens, meta entries and the canvas size, plus the coded
// issue record every reader and check reports with.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace kromet {

// The cell value that means "no colour" in every grid.
inline constexpr std::uint8_t kTransparent = 255;
// Largest side of a canvas or sprite.
inline constexpr std::uint32_t kMaxSide = 512;
// Cells of all sprites of one document together (64 sprites at 512x512).
inline constexpr std::uint64_t kMaxDocumentCells = 16777216;

struct SourcePos {
  std::uint32_t line = 0;    // 1-based; 0 when the thing has no line
  std::uint32_t column = 0;  // 1-based character column; 1 for the whole line
  std::uint32_t width = 0;   // characters covered; 0 for the whole line
  bool operator==(const SourcePos&) const = default;
};

// A position that stands for a whole line.
inline SourcePos line_pos(std::uint32_t line) { return {line, line == 0 ? 0u : 1u, 0}; }

struct PaletteColor {
  std::string name;
  char32_t key = 0;
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const PaletteColor&) const = default;
};

// A palette of at most 255 keyed colours. `darker`, `lighter` and
// `key_index` are derived from `colors` by `palette_rebuild`.
struct Palette {
  std::string name;
  std::vector<PaletteColor> colors;
  std::vector<std::optional<std::uint8_t>> darker;
  std::vector<std::optional<std::uint8_t>> lighter;
  std::unordered_map<char32_t, std::uint8_t> key_index;
  // Keys below 128 are looked up here first: sprite rows look up one key per
  // cell. 255 marks "not a key".
  std::array<std::uint8_t, 128> ascii_index{};

  std::optional<std::uint8_t> find(char32_t key) const {
    if (key < 128) {
      const std::uint8_t i = ascii_index[key];
      if (i == kTransparent) return std::nullopt;
      return i;
    }
    auto it = key_index.find(key);
    if (it == key_index.end()) return std::nullopt;
    return it->second;
  }
  bool operator==(const Palette& o) const { return name == o.name && colors == o.colors; }
};

struct PixelGrid {
  std::vector<std::uint8_t> pixels;  // row-major, width * height cells
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  std::uint8_t at(std::uint32_t x, std::uint32_t y) const { return pixels[std::size_t(y) * width + x]; }
  std::uint8_t& at(std::uint32_t x, std::uint32_t y) { return pixels[std::size_t(y) * width + x]; }
  bool operator==(const PixelGrid&) const = default;
};

PixelGrid make_grid(std::uint16_t width, std::uint16_t height, std::uint8_t fill = kTransparent);

struct Sprite {
  std::string name;
  PixelGrid grid;
  SourcePos source;
  bool operator==(const Sprite&) const = default;
};

enum class FrameOpKind : std::uint8_t { Flip = 0, Rot = 1, Move = 2, Swap = 3, Tint = 4, Dim = 5, Lit = 6, Outline = 7 };

// One transform of a placed sprite. Keys stay characters until applied.
struct FrameOp {
  FrameOpKind kind = FrameOpKind::Flip;
  std::uint8_t arg = 0;  // Flip: 0 h, 1 v, 2 hv; Rot: 0 = 90, 1 = 180, 2 = 270 clockwise
  std::int32_t a = 0;    // Move dx; the key of Tint, Outline and Swap's first colour
  std::int32_t b = 0;    // Move dy; Swap's second key
  bool operator==(const FrameOp&) const = default;
};

struct Placement {
  std::string sprite;
  std::vector<FrameOp> ops;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  SourcePos pos;
  bool operator==(const Placement&) const = default;
};

struct Step {
  std::vector<Placement> placements;
  std::optional<std::uint32_t> ms;
  SourcePos pos;
  bool operator==(const Step&) const = default;
};

enum class TweenEffect : std::uint8_t { Bob = 0, Sway = 1, Shake = 2, Pulse = 3, Flash = 4, Spin = 5, Wiggle = 6 };

struct Tween {
  std::string sprite;
  std::optional<std::uint32_t> total_ms;
  std::uint32_t frames = 8;
  std::int32_t amount = 2;
  SourcePos pos;
  TweenEffect effect = TweenEffect::Bob;
  bool operator==(const Tween&) const = default;
};

using AnimEntry = std::variant<Step, Tween>;

enum class LoopMode : std::uint8_t { Loop = 0, Once = 1, PingPong = 2 };

struct Anim {
  std::string name;
  std::vector<AnimEntry> entries;
  std::uint32_t each_ms = 120;
  SourcePos pos;
  LoopMode loop_mode = LoopMode::Loop;
  bool operator==(const Anim&) const = default;
};

struct PixelDocument {
  Palette palette;
  std::vector<Sprite> sprites;
  std::vector<Anim> anims;
  std::map<std::string, std::string> meta;
  std::uint32_t version = 1;
  std::uint16_t width = 16;
  std::uint16_t height = 16;
  bool operator==(const PixelDocument&) const = default;
};

// A fresh document: a copy of aurora, nothing drawn, a 16x16 canvas.
PixelDocument new_document();

enum class IssueSeverity : std::uint8_t { Error = 0, Warning = 1, Advice = 2 };

// The 63 issue kinds, in code order (there is no E509).
enum class IssueKind : std::uint8_t {
  E001, E002, E003, E004, E005, E006, E007, E008, E009, E010, E011,
  E101, E102, E103, E104, E105, E106,
  E201, E202, E203, E204, E205, E206, E207, E208, E209,
  W301, W302, W303, W304, W305, W306, W307, W308,
  A401, A402, A403, A404, A405, A406, A407,
  E501, E502, E503, E504, E505, E506, E507, E508, E510, E511, E512,
  W601, W602, W603, W604, W605, W606, W607, W608,
  A701, A702, A703,
};
inline constexpr std::size_t kIssueKindCount = 63;

struct DocIssue {
  std::string message;
  std::optional<std::string> hint;
  SourcePos pos;
  std::uint8_t repaired = 0;
  IssueSeverity severity = IssueSeverity::Error;
  IssueKind kind = IssueKind::E001;
  bool operator==(const DocIssue&) const = default;
};

}  // namespace kromet
