// Judgements made from a model's name: whether it takes pictures, whether
// it is of the current Claude generation, and its price per million tokens.
#pragma once

#include <optional>
#include <string_view>

#include "ai/ai_roles.hpp"

namespace tolvane::ai {

enum class ImageSupport { No, Yes, Unknown };

// Local: from the bridge's cached model list; Ollama: always Unknown; every
// other kind (and none) from name fragments, the text-only list first.
ImageSupport model_sees_images(std::optional<ProviderKind> kind, std::string_view model);

bool is_current_claude_model(std::string_view model);
// The current Claude generation refuses a temperature: requests to it
// carry none.
bool model_drops_temperature(std::string_view model);

// US dollars per million tokens.
struct ModelPrices {
  double input = 0;
  double output = 0;
  double cache_write = 0;
  double cache_read = 0;
  bool operator==(const ModelPrices&) const = default;
};

// Only Claude names are priced, whatever provider serves them.
std::optional<ModelPrices> price_card(std::string_view model);

}  // namespace tolvane::ai
