// Working-folder reports in a shell's output: ESC ] 7 ; file://host/path
// ended by BEL or ESC \. The scan only reads them (they stay in the
// stream), carrying a sequence split over reads to the next chunk.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// An unfinished report is carried to the next chunk up to this many bytes
// (a long path percent-encoded fits); past that it is dropped, so a stream
// that opens a report and never ends it cannot grow the carry.
inline constexpr std::size_t kCwdReportCarryLimit = 16 * 1024;

// Scans `tail` followed by `chunk`; returns the folder of the last valid
// report, if any, and leaves in `tail` what the next chunk needs.
std::optional<std::string> scan_cwd_reports(std::string& tail, std::string_view chunk);

// The folder of one report's payload ("file://host/a%20b" gives "/a b"),
// or none when it is not a file address with a path.
std::optional<std::string> cwd_from_report(std::string_view payload);

}  // namespace tolvane
