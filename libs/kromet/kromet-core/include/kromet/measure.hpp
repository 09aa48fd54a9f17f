// Sprite measurements and the critique notes written for the model that
// drew them, and the report over a whole document.
#pragma once

#include "kromet/critique.hpp"
#include "kromet/model.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kromet {

struct SpriteStats {
  std::string name;
  std::uint32_t colors = 0;
  std::uint32_t shaded = 0;
  std::uint32_t pieces = 0;
  std::uint32_t lone_pixels = 0;
  std::uint32_t full_edges = 0;
  float fill = 0;
  float symmetry = 1;
  float largest_share = 0;
  float black_fill = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool touches_edge = false;
  bool outlined = false;
  bool empty = true;
  bool tiny = false;
};

struct DocReport {
  std::vector<SpriteStats> sprites;
  std::vector<AnimStats> anims;
  std::optional<std::string> budget_note;
};

SpriteStats sprite_stats(const std::string& name, const PixelGrid& grid, const PixelDocument& doc);
// Sizes of the 4-connected pieces of drawn cells, largest first. Iterative.
std::vector<std::uint32_t> island_sizes(const PixelGrid& grid);
// Canvas edges that are at least 80% drawn (0 to 4).
std::uint32_t full_edges(const PixelGrid& grid);
std::vector<std::string> sprite_notes(const SpriteStats& stats);
DocReport analyze_document(const PixelDocument& doc);
std::vector<std::string> report_notes(const DocReport& report);

}  // namespace kromet
