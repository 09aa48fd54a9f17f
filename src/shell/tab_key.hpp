// A tab's lasting identity: a random version-4 UUID as 32 lower-case
// hexadecimal digits, which names its scrollback spill file across runs.
#pragma once

#include <string>

namespace tolvane {

std::string new_tab_key();

}  // namespace tolvane
