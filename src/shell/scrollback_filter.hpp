// What a restored spill text may carry into a terminal model: printable
// text, line breaks and colour/attribute (SGR) sequences. A spill file sits on
// disk between runs, so its bytes are outside input; a title, clipboard,
// hyperlink or mode sequence planted there must not reach the new tab.
#pragma once

#include <string>
#include <string_view>

namespace tolvane {

// Keeps printable UTF-8, CR, LF and CSI sequences ending in "m" whose
// parameters are digits, ";" and ":" only. Every other escape sequence is
// removed whole (an OSC or other string sequence with its payload), other
// control characters (C0, DEL and the C1 range) are removed, and malformed
// UTF-8 becomes U+FFFD.
std::string filter_restored_output(std::string_view bytes);

}  // namespace tolvane
