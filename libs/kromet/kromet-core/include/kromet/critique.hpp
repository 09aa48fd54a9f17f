// The document critique (findings the grammar lets through: duplicate
// names, missing sprites, frozen or off-canvas anims, blank, flat or cut-off
// sprites, unused sprites and colours) and the motion measures of one baked
// anim with the advice they give.
#pragma once

#include "kromet/model.hpp"
#include "kromet/timeline.hpp"

#include <string>
#include <vector>

namespace kromet {

// Appends the findings to the document's issue list; never fails.
void critique_document(const PixelDocument& doc, std::vector<DocIssue>& issues);

struct AnimStats {
  std::string name;
  std::uint64_t frames = 0;
  std::uint32_t total_ms = 0;
  float mean_change = 0;
  float max_change = 0;
  float min_overlap = 1;
  float fps = 0;
  std::uint32_t min_frame_ms = 0;
  bool frozen = true;
};

AnimStats motion_stats(const BakedAnim& anim);
// Advice sentences for the model; never empty.
std::vector<std::string> motion_notes(const AnimStats& stats);

}  // namespace kromet
