// Name fragments and price rows, tried in order: where fragments overlap,
// the earlier row or list wins.
#include "ai/model_facts.hpp"

#include <array>
#include <initializer_list>
#include <vector>

#include "ai/zintap.hpp"
#include "base/text.hpp"

namespace tolvane::ai {
namespace {

// Plain substring search, case-sensitive; callers lower the name first and write their fragments
// in lower case.
template <class Fragments>
bool contains_any(std::string_view text, const Fragments& fragments) {
  for (std::string_view f : fragments)
    if (text.find(f) != std::string_view::npos) return true;
  return false;
}

}  // namespace

ImageSupport model_sees_images(std::optional<ProviderKind> kind, std::string_view model) {
  if (kind == ProviderKind::Local) {
    // The bridge's list is matched by the exact name, letter case included. With no cached list,
    // or a model not on it, the answer is Unknown and not No.
    if (auto cached = bridge_models_cached())
      for (const BridgeModel& m : cached->models)
        if (m.name == model) return m.vision ? ImageSupport::Yes : ImageSupport::No;
    return ImageSupport::Unknown;
  }
  if (kind == ProviderKind::Ollama) return ImageSupport::Unknown;
  const std::string name = text::ascii_lower(model);
  // This list is tried first, so a name that matches both lists gets No.
  if (contains_any(name, std::initializer_list<std::string_view>{"gpt-3.5", "gpt-4-turbo", "davinci", "claude-2", "claude-instant", "wrenlo", "deepseek-r1",
                          "mistral-7b", "codestral"}))
    return ImageSupport::No;
  if (contains_any(name, std::initializer_list<std::string_view>{"claude-3", "claude-sonnet", "claude-opus", "claude-haiku", "claude-fable", "claude-mythos",
                          "gpt-4o", "gpt-4.1", "gpt-5", "o3", "o4", "gemini", "pixtral", "llava", "qwen2-vl",
                          "qwen2.5-vl", "qwen3-vl", "gemma-3", "gemma3", "llama-3.2-vision", "llama-4", "nova-lite",
                          "nova-pro", "nova-premier"}))
    return ImageSupport::Yes;
  // A name in neither list is left undecided: "gpt-4" contains neither "gpt-4-turbo" nor "gpt-4o".
  return ImageSupport::Unknown;
}

bool is_current_claude_model(std::string_view model) {
  const std::string name = text::ascii_lower(model);
  if (name.find("claude") == std::string::npos) return false;
  // Family and ending must stand side by side in the name. "claude-opus-4-7" contains "opus-4-7"
  // and matches; "claude-sonnet-4-5" does not, because "sonnet-5" is not in it. A suffix after the
  // match does no harm.
  for (std::string_view ending : {"-5", "-4-6", "-4.6", "-4-7", "-4.7", "-4-8", "-4.8"})
    for (std::string_view family : {"opus", "sonnet", "haiku", "fable", "mythos"})
      if (name.find(std::string(family) + std::string(ending)) != std::string::npos) return true;
  return false;
}

bool model_drops_temperature(std::string_view model) { return is_current_claude_model(model); }

std::optional<ModelPrices> price_card(std::string_view model) {
  struct Row {
    std::vector<std::string_view> fragments;
    ModelPrices prices;
  };
  // The four numbers follow the member order of ModelPrices: input, output, cache write, cache
  // read. In each row a cache write costs 1.25 times the input and a cache read a tenth of it: 5.0
  // gives 6.25 and 0.5. The newer Opus row must stay above the "claude-opus-4" row, since
  // "claude-opus-4-6" contains both fragments and would otherwise be priced at 15 and 75.
  static const std::array<Row, 6> rows = {{
      {{"claude-fable-5", "claude-mythos-5"}, {10.0, 50.0, 12.5, 1.0}},
      {{"claude-opus-5", "claude-opus-4-6", "claude-opus-4-7", "claude-opus-4-8", "claude-opus-4.6",
        "claude-opus-4.7", "claude-opus-4.8"},
       {5.0, 25.0, 6.25, 0.5}},
      {{"claude-opus-4", "claude-3-opus"}, {15.0, 75.0, 18.75, 1.5}},
      {{"claude-sonnet-5", "claude-sonnet-4", "claude-3-7-sonnet", "claude-sonnet-3"}, {3.0, 15.0, 3.75, 0.3}},
      {{"claude-haiku-4-5", "claude-haiku-4.5"}, {1.0, 5.0, 1.25, 0.1}},
      {{"claude-3-5-haiku", "claude-haiku-3-5"}, {0.8, 4.0, 1.0, 0.08}},
  }};
  const std::string name = text::ascii_lower(model);
  for (const Row& r : rows)
    if (contains_any(name, r.fragments)) return r.prices;
  return std::nullopt;
}

}  // namespace tolvane::ai
