// The files built into the program: the four JetBrains Mono faces, the
// fallback face for the symbols they lack, and the window icon.
#pragma once

#include <cstdint>
#include <span>

namespace tolvane::app {

enum class Asset { FontRegular, FontMedium, FontBold, FontItalic, FontSymbols, IconPng };

std::span<const std::uint8_t> asset_bytes(Asset asset);

}  // namespace tolvane::app
