// The texts the forge sends: the system prompts of both modes, the drawing,
// review and animation prompts, the critic's sheet prompt, and the message
// list of a from-scratch drawing request. Pure functions.
#pragma once

#include "kromet/forge_animate.hpp"
#include "kromet/forge_take.hpp"
#include "kromet/model.hpp"
#include "kromet/ollama.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kromet {

// Declares the builders that turn a brief, a document or earlier readings into prompt text, with
// nothing sent from here. A from-scratch request goes through forge_messages, which places the
// system prompt first and ends with a draft prompt carrying the restart notes. The review and
// animation builders each take a document or its sheet rows and return one text. RestartReason
// links the rounds: what went wrong in earlier drawings becomes wording for the next fresh start.
struct Misread {
  std::string seen_as;
};
// Each entry of this kind adds its reading and score to restart_notes, but only the last one in
// the list adds its fixes, four at most.
struct Stalled {
  std::string reads_as;
  std::vector<std::string> fixes;
  std::uint8_t score = 0;
};
using RestartReason = std::variant<Misread, Stalled>;

std::string color_key_legend(const Palette& palette);
std::string text_mode_system_prompt(const Palette& palette, std::uint16_t width, std::uint16_t height);
std::string clean_fix(std::string_view fix);
std::string restart_notes(std::string_view subject, const std::vector<RestartReason>& reasons);
std::string draft_prompt(std::string_view subject, std::uint16_t width, std::uint16_t height,
                         std::optional<std::uint32_t> frames, const std::optional<std::string>& motion,
                         const std::vector<RestartReason>& reasons);
std::string draft_prompt_with_rough(std::string_view subject, const PixelDocument& rough, std::uint16_t width,
                                    std::uint16_t height, std::optional<std::uint32_t> frames,
                                    const std::optional<std::string>& motion,
                                    const std::vector<RestartReason>& reasons);
std::string sprite_review_prompt(const PixelDocument& doc, const std::vector<std::string>& notes,
                                 std::string_view subject);
std::string animate_prompt(const PixelDocument& doc, std::string_view subject, std::string_view motion,
                           std::optional<std::uint32_t> frames);
// The finished list holds sprite names, not texts; they are quoted in the prompt as the sprites to
// copy unchanged.
std::string animation_review_prompt(const PixelDocument& doc, const std::vector<std::string>& notes,
                                    std::string_view subject, std::string_view motion,
                                    const std::vector<std::string>& finished);
// Rows must be in the same order as in the picture, because the text numbers them from 1 by
// position.
std::string animation_sheet_prompt(std::string_view subject, std::string_view motion, const std::vector<AnimRow>& rows,
                                   std::uint16_t width, std::uint16_t height, const Palette& palette);

std::string forge_system_prompt(const ForgeBrief& brief);
std::vector<ForgeMessage> forge_messages(const ForgeBrief& brief, std::string_view subject,
                                         const std::vector<RestartReason>& reasons);

// The worked example that teaches the text format on a 16x16 canvas.
extern const std::string_view kExampleRequest;
extern const std::string_view kExampleDocument;

std::string base64_encode(const std::vector<std::uint8_t>& bytes);

}  // namespace kromet
