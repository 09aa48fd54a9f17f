// The number that names a tab while the program runs. The deck, the saved
// session and the window refer to tabs by it, so it stands apart from the
// tab itself and its payloads.
#pragma once

#include <cstdint>

namespace tolvane {

using TabId = std::uint64_t;

}  // namespace tolvane
