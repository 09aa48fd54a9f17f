// The fixed orders of listed records that several parts share (plug-in
// folders, the fleet's records, the service's text lists, the mail feed's
// posts, the agent-platform tools' listings). Each is a "comes first" test
// for a stable sort: equal elements keep their order.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/time_text.hpp"

namespace tolvane::order {

// The text with every character lower-cased (Unicode, as the C.UTF-8
// locale maps it); bytes that are not UTF-8 stay as they are.
std::string lower_fold(std::string_view text);

// Texts by lower-case folding, then byte by byte.
bool folded_before(std::string_view a, std::string_view b);
// Texts with ASCII a–z upper-cased, then byte by byte ("a_b" after "aab").
bool ascii_upper_before(std::string_view a, std::string_view b);
// Paths component by component, each byte by byte; a prefix comes first.
bool path_before(const std::filesystem::path& a, const std::filesystem::path& b);

// An RFC 3339 time of a record; `trim` removes white space around it first.
std::optional<UtcTime> order_time(std::optional<std::string_view> text, bool trim);

// Local plug-in folders, and the plug-in host's named entries: the name
// folded, then the path.
bool name_then_path_before(std::string_view name_a, const std::filesystem::path& path_a, std::string_view name_b,
                           const std::filesystem::path& path_b);
// The fleet's records keyed by two texts: the first folded, then the
// second byte by byte.
bool folded_then_bytes_before(std::string_view a1, std::string_view a2, std::string_view b1, std::string_view b2);
// Newest first; records without a time after those with one.
bool newest_first_before(const std::optional<UtcTime>& a, const std::optional<UtcTime>& b);
// Flag set first, then newest first.
bool flag_then_newest_before(bool flag_a, const std::optional<UtcTime>& a, bool flag_b, const std::optional<UtcTime>& b);
// Newest first; equal times and two without, by the name folded.
bool newest_then_name_before(const std::optional<UtcTime>& a, std::string_view name_a, const std::optional<UtcTime>& b,
                             std::string_view name_b);

}  // namespace tolvane::order
