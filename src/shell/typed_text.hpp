// Text the program types into a shell on the user's behalf (a saved
// command put back on the prompt line, a path, a folder to change to).
// Such text comes from files and other programs, so it must not carry a
// byte the line discipline or the shell acts on by itself: a line end
// would run a half-typed command, Ctrl-C or Ctrl-Z would signal, an escape
// could leave a bracketed paste.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// The text with every control character removed: C0 (including CR, LF,
// TAB and ESC), DEL and the C1 range; ill-formed UTF-8 becomes U+FFFD.
std::string strip_typed_controls(std::string_view text);

// The text unchanged when it holds no control character, else none: for a
// path, where a changed text would name another file.
std::optional<std::string> refuse_typed_controls(std::string_view text);

}  // namespace tolvane
