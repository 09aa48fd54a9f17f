// The companion's `browse_web` tool: one http or https page fetched and
// turned into readable text under a short header. The page is outside
// text: everything after the header's "---" line is the page's own words,
// and whoever hands the outcome to a model fences it as data.
#pragma once

#include "daemon/toolbelt.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::daemon {

// The whole call, redirects and body included.
inline constexpr int browse_time_limit_seconds = 30;
// A successful body this large or larger is refused rather than shown.
inline constexpr std::uint64_t BROWSE_BODY_CAP = 67108864;
// The body shown after a failed status is read up to this size.
inline constexpr std::uint64_t browse_error_body_cap = 10485760;
// Redirects followed; one more fails the call.
inline constexpr int browse_redirect_limit = 10;

// Which addresses a fetch may connect to. The default reaches only public
// internet addresses: a page or a model asking for this computer, the
// local network or a cloud metadata service is refused at every hop, on
// the address actually connected to (so a name cannot resolve one way
// when checked and another when connected).
struct WebFetchOptions {
  // Test seam: lets 127/8 and ::1 through (nothing else local), so a test
  // can fetch from a server it started on 127.0.0.1.
  bool allow_loopback = false;
  // Test seam: trust this CA file for https (a test authority).
  std::optional<std::string> ca_file;
};

// Fetches `url` (trimmed; http or https only) and returns the page as text
// under a header, `ok` true. Every failure (a refused address, transport,
// a status outside 200..299, a body at the cap) is an outcome with `ok`
// false whose text begins "browse {url}: " with the address as given.
ToolOutcome browse_web_fetch(std::string_view url, std::optional<std::string_view> purpose,
                             const WebFetchOptions& options = {});

// The text with every `name` element (given in lower case) removed, its
// content included; an element left open removes everything after it.
std::string remove_html_element(std::string_view text, std::string_view name);

// The text with the named and numeric character references of the page
// decoded; anything else, an unknown name included, stays as written.
std::string decode_html_entities(std::string_view text);

// What an HTML page comes to: its title (none when it has none) and its
// readable text, without scripts, styles or tags, one line per block and
// at most one empty line between paragraphs.
struct HtmlPageText {
  std::optional<std::string> title;
  std::string text;
};
HtmlPageText html_page_text(std::string_view html);

}  // namespace tolvane::daemon
