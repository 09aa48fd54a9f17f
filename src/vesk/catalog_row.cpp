// The store row's capability phrases.
#include "vesk/catalog_row.hpp"

#include <array>

#include "vesk/host_verbs.hpp"

namespace tolvane {
namespace {

// By capability number; empty for those without a phrase (CANVAS,
// HOST_CALL). The supported numbers are the bits of 0x291DE.
constexpr std::array<const char*, 18> phrases{
    "",           "shows pictures",   "reads keyboard input",
    "reads mouse / touch", "reads a gamepad", "plays sound",
    "uses randomness",     "reads the clock", "remembers small data",
    "saves files",         "",                "runs cheat-proof rules on the server",
    "syncs live with others", "asks the AI a question (with consent)", "posts a message",
    "sends you a notification", "opens links", "updates its own card"};
// Bit n stands for capability number n: the lowest digit, 0xE, sets 1, 2 and 3, and the leading 2
// sets 17.
constexpr uint32_t supported_bits = 0x291DE;
// No bit here is also set in supported_bits, so a capability is spoken of in one line at most.
// Numbers 0 and 10, whose phrases are empty, are in neither mask and add no blank item to a list.
constexpr uint32_t not_yet_bits = (1u << 5) | (1u << 9) | (1u << 11) | (1u << 13) | (1u << 14) | (1u << 16);

}  // namespace

std::string english_list(const std::vector<std::string>& phrases) {
  if (phrases.empty()) return {};
  if (phrases.size() == 1) return phrases[0];
  std::string out;
  // The last phrase is left out of the loop and joined with " and " below.
  for (size_t i = 0; i + 1 < phrases.size(); ++i) {
    if (i > 0) out += ", ";
    out += phrases[i];
  }
  return out + " and " + phrases.back();
}

CapabilityReviewLines capability_review_lines(const std::vector<std::string>& capabilities,
                                              const std::vector<std::string>& host_calls) {
  vesk::CapabilitySet set;
  for (const auto& name : capabilities) set.insert(vesk::capability_from_name(name));
  std::vector<std::string> supported, not_yet;
  for (vesk::VeskCapability capability : set.values()) {
    const auto number = static_cast<uint32_t>(capability);
    // The size test comes first: it guards the array and also keeps the shift under the width of
    // the mask.
    if (number < phrases.size() && (supported_bits >> number & 1u)) supported.emplace_back(phrases[number]);
  }
  // HostCall has no phrase of its own, so its accepted calls speak for it, after the other
  // capabilities. Calls that parse_host_call turns down are left out.
  if (set.contains(vesk::VeskCapability::HostCall))
    for (const auto& call : host_calls) {
      const ParsedHostCall parsed = parse_host_call(call);
      if (parsed.accepted) supported.push_back(safe_label_text(parsed.text, 120));
    }
  for (vesk::VeskCapability capability : set.values()) {
    const auto number = static_cast<uint32_t>(capability);
    if (number < phrases.size() && (not_yet_bits >> number & 1u)) not_yet.emplace_back(phrases[number]);
  }
  CapabilityReviewLines lines;
  // Without phrases the optional stays unset, rather than holding "It .".
  if (!supported.empty()) lines.supported = "It " + english_list(supported) + ".";
  if (!not_yet.empty()) lines.not_yet = "Not in tolvane yet: it " + english_list(not_yet) + ".";
  return lines;
}

}  // namespace tolvane
