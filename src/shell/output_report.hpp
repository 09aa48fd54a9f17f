// What the companion is told about a chunk of terminal output: a short
// digest that names the chunk and a plain-text preview without escape
// sequences or control characters.
#pragma once

#include "shell/observation.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane {

// The preview stops at this many bytes and is then marked with "…".
inline constexpr std::size_t kPreviewBytes = 120;

// The first 8 bytes of the chunk's SHA-256 as 16 lower-case hex digits.
std::string output_digest(std::string_view chunk);

// Printable text, tabs and line feeds of the chunk; escape sequences and
// other control bytes dropped, ill-formed UTF-8 dropped whole.
std::string output_preview(std::string_view chunk);

OutputChunk output_report(std::string_view chunk);

}  // namespace tolvane
