// The built-in vesks' modules and manifests as the build made them: empty
// for a vesk whose own build does not exist yet.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tolvane {

std::span<const uint8_t> embedded_vesk_module(std::string_view slug);
std::string_view embedded_vesk_manifest(std::string_view slug);

}  // namespace tolvane
