// What a row of the vesk store says about a vesk in plain words: the
// phrases for what tolvane supports of its capabilities (with the host
// verbs it answers) and for what it doesn't yet.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <vesk/manifest.hpp>

namespace tolvane {

// "a", "a and b", "a, b and c".
std::string english_list(const std::vector<std::string>& phrases);

struct CapabilityReviewLines {
  std::optional<std::string> supported;  // "It …."
  std::optional<std::string> not_yet;    // "Not in tolvane yet: it …."
};

// The two lines from a manifest's capability names and host calls.
CapabilityReviewLines capability_review_lines(const std::vector<std::string>& capabilities,
                                              const std::vector<std::string>& host_calls);

}  // namespace tolvane
