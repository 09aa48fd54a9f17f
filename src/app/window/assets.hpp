// The files built into the program: the four JetBrains Mono faces, the
// fallback face for the symbols they lack, a face for the arrows neither
// has, and the window icon.
#pragma once

#include <cstdint>
#include <span>

namespace tolvane::app {

enum class Asset { FontRegular, FontMedium, FontBold, FontItalic, FontSymbols, FontArrows, IconPng };

std::span<const std::uint8_t> asset_bytes(Asset asset);

}  // namespace tolvane::app
