// What a vision critic said about a picture, read from its loosely written
// answer block, and the review notes that carry it into the next prompt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kromet {

enum class CriticVerdict : std::uint8_t { No = 0, Yes = 1, Unsure = 2 };

struct CriticReading {
  std::string reads_as;
  std::vector<std::string> fixes;
  std::optional<std::uint8_t> score;  // 0 to 10
  CriticVerdict verdict = CriticVerdict::Unsure;
  bool operator==(const CriticReading&) const = default;
};

// Any text; never fails.
CriticReading parse_critique(std::string_view reply);
// At most one feedback sentence, then the fixes. The copied fixes are
// capped (8 fixes, 240 characters each, the reading too) so the next prompt keeps within the model's
// context window.
std::vector<std::string> critique_feedback_text(const CriticReading& reading);

inline constexpr std::size_t kMaxFeedbackFixes = 8;
inline constexpr std::size_t kMaxFeedbackFixChars = 240;

}  // namespace kromet
