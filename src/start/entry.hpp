// The program entry: one-shot requests of the command line, then start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

inline constexpr std::string_view version_line = "tolvane 0.15.1";

// The editor used when neither [app].editor nor $EDITOR names one.
inline constexpr std::string_view fallback_editor = "joe";

// Runs the program with the process arguments; returns the exit status.
int run_main(int argc, char** argv);

// The value of a value option: the argument after `option`, or the text
// after "option=" in one argument; the first form found from index 1 wins.
std::optional<std::string> flag_value(const std::vector<std::string>& args,
                                      std::string_view option);

// The usage text of --help, before chord labels are rewritten.
std::string usage_text();

// The listing of --themes for the given configuration folder text.
std::string themes_listing(std::string_view folder);

// The folder given with --vesk, taken once by the application.
std::optional<std::string> take_pending_vesk_folder();

}  // namespace tolvane
