// Text helpers that are not about UTF-8 (those live in libs/base).
#pragma once

#include <string>
#include <string_view>

namespace tolvane::text {

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view text);

}  // namespace tolvane::text
