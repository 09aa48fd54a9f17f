// Pure text helpers the panels share: cutting a text to a number of
// characters with "…", showing paths with the home folder as "~" and
// shortened to their last two parts, a terminal tab's title, and the
// in-order match score of the list filters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// The first max_chars − 1 characters and "…" when the text has more than
// max_chars characters; the text itself otherwise; empty for max_chars 0.
std::string truncate_ellipsis(std::string_view text, std::size_t max_chars);

// Like truncate_ellipsis on the text trimmed of white space, except that a
// limit of 0 gives "…" for a non-empty text.
std::string trim_ellipsis(std::string_view text, std::size_t max_chars);

// The path with the home folder written "~" (HOME, else the user database);
// unchanged when there is no home, the home is "/", or the path is outside.
std::string tilde_path(std::string_view path);

// tilde_path, shortened to "~/…/" or "/…/" and the last two parts when it
// has more than two.
std::string short_path(std::string_view path);

// What a terminal tab's title is made of.
struct TabTitleParts {
  std::optional<std::string> user_title;  // a name the user gave the tab
  std::string terminal_title;             // empty until the program sets one
  std::optional<std::string> cwd;         // the working directory, when known
};

// The title shown for a terminal tab: the user's title, else the terminal
// title and the shortened folder ("shell" when nothing is known).
std::string tab_title(const TabTitleParts& tab);

// In-order match score of query in text (exact characters, no case
// folding): 5 + 3 × run per matched character, −1 when not all of the
// query matched; 0 for an empty query.
std::int32_t fuzzy_score(std::string_view text, std::string_view query);

}  // namespace tolvane
