// Five small predicates over names and paths that other parts use while
// they validate what a user or a service hands them (branch names, plain
// names, relative paths). Each is a pure function; the caller decides what
// a true answer refuses and with which words. Text is read as UTF-8 scalar
// values; a byte that is not part of a well-formed sequence reads as
// U+FFFD.
#pragma once

#include <filesystem>
#include <string_view>

namespace tolvane::records {

// Some character is a control character (U+0000..U+001F, U+007F..U+009F),
// Unicode white space, or one of ~ ^ : ? * [ \.
bool ref_name_has_bad_char(std::string_view text);

// Some component between "/" separators (split exactly, no collapsing) is
// empty or begins with "."; the empty text is one empty component.
bool ref_name_has_bad_component(std::string_view text);

// Some character is not an ASCII letter or digit.
bool has_non_alnum_ascii(std::string_view text);

// Some character is neither a letter or digit of any script nor one of
// + - . @ _.
bool has_char_outside_name_set(std::string_view text);

// Some component of the path is exactly "..".
bool path_has_parent_dir(const std::filesystem::path& path);

}  // namespace tolvane::records
