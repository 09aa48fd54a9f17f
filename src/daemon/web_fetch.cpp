// The `browse_web` tool: the fetch over libcurl, redirects followed one hop
// at a time so each hop's scheme and address can be checked, and the HTML
// steps that turn a page into lines of text.
#include "daemon/web_fetch.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <base/public_address.hpp>
#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <array>
#include <cassert>
#include <chrono>
#include <memory>

#include <fmt/format.h>

namespace tolvane::daemon {
namespace {

constexpr std::string_view user_agent_header = "user-agent: tolvane-daemon/0.1";
constexpr std::string_view accept_header =
    "accept: text/html,application/xhtml+xml,application/xml;q=0.9,text/plain;q=0.8,*/*;q=0.5";
constexpr std::string_view accept_language_header = "accept-language: en-US,en;q=0.9";
// The page is sniffed for HTML within this many characters when its
// content type does not say.
constexpr std::size_t html_sniff_chars = 512;
// A `long` because curl_easy_setopt is variadic and reads numeric options as `long`; an `int`
// passed there would be the wrong width.
constexpr long read_chunk_bytes = 65536;

// Removed with their content before the tags are stripped: strip_tags takes out only the tags, so
// a script's code would otherwise stand in the page text.
constexpr std::array<std::string_view, 5> dropped_elements{"script", "style", "noscript", "template", "svg"};
// Lower case, since strip_tags looks up a lower-cased name. The longest entry, "blockquote", has
// 10 characters, the length limit strip_tags applies before the look-up; a longer tag needs that
// limit raised too.
constexpr std::array<std::string_view, 23> line_ending_tags{
    "p",   "br",    "li",    "tr",     "h1",     "h2",      "h3",      "h4",        "h5", "h6", "ul", "ol",
    "hr",  "div",   "nav",   "pre",    "aside",  "table",   "header",  "footer",    "section",
    "article", "blockquote"};

// Unlike std::tolower this does not depend on the locale and is defined for negative chars; bytes
// of multi-byte UTF-8 characters pass unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower-cases ASCII only, so every offset into the copy is one into the
// original.
std::string lower_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The first place at or after `from` where `needle` (lower case, starting
// with a character that is no letter) stands in the text in any ASCII case.
// Searching in place spares a lower-cased copy of a page per search.
std::size_t find_any_case(std::string_view text, std::string_view needle, std::size_t from = 0) {
  // The first character is looked up exactly and only the rest is compared in any case, so a
  // needle starting with a letter would miss its capital form.
  assert(!needle.empty() && !(needle.front() >= 'a' && needle.front() <= 'z') && "the needle starts with no letter");
  for (std::size_t at = text.find(needle.front(), from); at != std::string_view::npos;
       at = text.find(needle.front(), at + 1)) {
    // Later matches leave even less text, so the search can end here; the check also keeps `at +
    // i` within the text below.
    if (text.size() - at < needle.size()) return std::string_view::npos;
    std::size_t i = 1;
    while (i < needle.size() && ascii_lower(text[at + i]) == needle[i]) ++i;
    if (i == needle.size()) return at;
  }
  return std::string_view::npos;
}

// substr clamps to the text's length, so a text shorter than the prefix simply compares unequal.
bool starts_with_lower(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Runs of white space become one blank; the ends are trimmed.
void append_collapsed(std::string& out, std::string_view line) {
  // A blank is owed only once this call has written something and is paid only before the next
  // visible character, which trims both ends: "  a \t b " gives "a b". `any` is about this call
  // alone, because `out` may already hold earlier lines.
  bool pending_blank = false, any = false;
  std::size_t i = 0;
  while (i < line.size()) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x80) {
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        pending_blank = any;
      } else {
        if (pending_blank) out += ' ';
        pending_blank = false;
        out += static_cast<char>(c);
        any = true;
      }
      ++i;
      continue;
    }
    // Characters outside ASCII are decoded whole, so white space of several bytes collapses too
    // and a visible character is copied with all its bytes.
    const base::Utf8Char decoded = base::decode_utf8(line, i);
    if (base::is_white_space(decoded.code_point)) {
      pending_blank = any;
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      out.append(line.substr(i, decoded.length));
      any = true;
    }
    i += decoded.length;
  }
}

std::string collapsed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_collapsed(out, text);
  return out;
}

bool is_line_ending_tag(std::string_view name) {
  for (std::string_view tag : line_ending_tags)
    if (tag == name) return true;
  return false;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Tags become nothing, or a line feed for the tags that end a block; a "<"
// without a ">" after it drops the rest of the text.
std::string strip_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('<', i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    const std::size_t close = text.find('>', open);
    if (close == std::string_view::npos) break;
    // Leading slashes go as well, so opening and closing tags yield the same name and both end a
    // line: "a<p>b</p>c" becomes "a\nb\nc".
    std::string_view inside = base::trim_white_space(text.substr(open + 1, close - open - 1));
    while (!inside.empty() && inside.front() == '/') inside.remove_prefix(1);
    inside = base::trim_white_space(inside);
    // The name ends at the first character that is no letter or digit, which leaves out attributes
    // and a trailing slash: "h1 class=x" gives "h1", "br/" gives "br". An inside starting with "!"
    // has length 0 and adds nothing.
    std::size_t length = 0;
    while (length < inside.size() && is_ascii_alnum(inside[length])) ++length;
    if (length > 0 && length <= 10 && is_line_ending_tag(lower_copy(inside.substr(0, length)))) out += '\n';
    i = close + 1;
  }
  return out;
}

// Lines with their white space collapsed, at most one empty line in a row.
std::string tidy_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool previous_non_empty = true;
  std::size_t start = 0;
  // `<=` lets the piece after the last line feed through, even an empty one; `start` then becomes
  // size + 1 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Whether a line is empty is judged by what append_collapsed wrote, so a line of white space
    // alone counts as empty: "a\n \n\nb" becomes "a\n\nb".
    const std::size_t before = out.size();
    append_collapsed(out, line);
    if (out.size() != before) {
      out += '\n';
      previous_non_empty = true;
    } else {
      if (previous_non_empty) out += '\n';
      previous_non_empty = false;
    }
    start = end + 1;
  }
  // Takes off the line feed after the last line and the empty line that leading blank lines may
  // have left.
  return std::string(base::trim_white_space(out));
}

// Names match in exact case. Curly quotes become plain ones and the no-break space a plain blank.
// "#39" and "#160" are caught here because decode_html_entities asks this table before
// numeric_reference. The returned view points at string literals, so it stays valid.
std::optional<std::string_view> named_reference(std::string_view name) {
  struct Row {
    std::string_view name, text;
  };
  static constexpr Row rows[] = {
      {"lt", "<"},        {"gt", ">"},        {"amp", "&"},       {"quot", "\""},     {"apos", "'"},
      {"#39", "'"},       {"rsquo", "'"},     {"lsquo", "'"},     {"rdquo", "\""},    {"ldquo", "\""},
      {"nbsp", " "},      {"#160", " "},      {"mdash", "\u2014"}, {"ndash", "\u2013"}, {"hellip", "\u2026"},
  };
  for (const Row& row : rows)
    if (row.name == name) return row.text;
  return std::nullopt;
}

// "#65", "#x41", "#X41", optionally with "+" before the digits.
std::optional<char32_t> numeric_reference(std::string_view name) {
  // With at least two characters `digits` holds one or more, which makes the front() below valid.
  if (name.size() < 2 || name.front() != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  unsigned base = 10;
  if (digits.front() == 'x' || digits.front() == 'X') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Reached for "#x" and "#+", where nothing is left after the prefix.
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    value = value * base + digit;
    // Checked after each digit, so the 64-bit value cannot wrap however many digits follow: the
    // largest value that goes on is 0xffffffff, and times 16 plus 15 still fits.
    if (value > 0xffffffffu) return std::nullopt;
  }
  // Surrogates and values past the end of Unicode are no characters; the caller then leaves the
  // reference in the text as it was written.
  if (value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return std::nullopt;
  return static_cast<char32_t>(value);
}

bool visible_ascii(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// Other 3xx codes, such as 304, are not followed and end up as an HTTP error in browse_web_fetch.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one hop's transfer, shared with libcurl's callbacks.
struct Hop {
  // Borrowed from browse_web_fetch, so that on_body can ask for the status while the transfer
  // runs.
  CURL* curl = nullptr;
  std::string body;
  bool decided = false;   // the status has been looked at
  bool redirect = false;  // a redirect we follow by hand: its body is not read
  bool success = false;   // 2xx: read up to the body cap
  bool over = false;      // the body reached its cap
};

// libcurl's write callback. Returning anything but `n` makes libcurl end the transfer with a write
// error, which is how redirects and oversized bodies are cut short; `redirect` and `over` tell the
// caller which it was. It is not called for an empty body, so the flags then keep their defaults.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  if (!hop->decided) {
    // The headers are complete when the first body bytes arrive, so one look at the status holds
    // for the rest of the hop.
    long status = 0;
    curl_easy_getinfo(hop->curl, CURLINFO_RESPONSE_CODE, &status);
    // The absolute address libcurl would go to if it followed redirects itself; null when the
    // response names none.
    char* location = nullptr;
    curl_easy_getinfo(hop->curl, CURLINFO_REDIRECT_URL, &location);
    hop->decided = true;
    hop->success = status >= 200 && status <= 299;
    hop->redirect = is_followed_redirect(status) && location != nullptr;
  }
  if (hop->redirect) return 0;  // ends the transfer; the next hop is ours to check
  if (hop->success) {
    // Appended before the check, so the body can pass the cap by part of a chunk, and a body of
    // exactly the cap already counts as over.
    hop->body.append(data, n);
    if (hop->body.size() >= BROWSE_BODY_CAP) {
      hop->over = true;
      return 0;
    }
    return n;
  }
  // Checked before appending, unlike the branch above: an error body never grows past its cap, and
  // one of exactly the cap is kept.
  if (hop->body.size() + n > browse_error_body_cap) {
    hop->over = true;
    return 0;
  }
  hop->body.append(data, n);
  return n;
}

// Refuses, at the moment of connecting, every address a page or a model
// must not reach; the first refused address is kept for the message.
struct SocketGate {
  bool allow_loopback = false;
  std::string refused;
};

// Gives the numeric form of the address; a family other than IPv4 or IPv6 leaves the zeroed buffer
// and so an empty text.
std::string address_text(const curl_sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr, text, sizeof text);
  else if (address->family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr, text, sizeof text);
  return text;
}

// libcurl calls this with the resolved address just before it connects, so what is checked is the
// address really used and not the result of a separate look-up. After a refusal libcurl may try
// the host's next address, which comes through here too.
curl_socket_t open_checked(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* gate = static_cast<SocketGate*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  bool allowed = base::is_public_address(&address->addr, address->addrlen);
  if (!allowed && gate->allow_loopback) allowed = base::is_loopback_address(&address->addr, address->addrlen);
  if (!allowed) {
    if (gate->refused.empty()) gate->refused = address_text(address);
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps programs started meanwhile from inheriting the socket. libcurl owns the
  // descriptor from here and closes it.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The static is initialised once even when several threads arrive together, and a failure is
// remembered, not tried again.
bool curl_started() {
  static const bool started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return started;
}

// The first flag is false here and for HTTP errors; only a page that was read in full returns it
// as true.
ToolOutcome failure(std::string_view url, std::string_view why) {
  return {fmt::format("browse {}: {}", url, why), false, false};
}

// The buffer holds the more detailed message, but libcurl does not fill it for every error.
std::string curl_error_text(CURLcode code, const char* buffer) {
  return buffer[0] != '\0' ? std::string(buffer) : std::string(curl_easy_strerror(code));
}

// Empty without "://", which the caller's comparison with http and https then refuses.
std::string lowered_scheme_of(std::string_view url) {
  const std::size_t colon = url.find("://");
  return colon == std::string_view::npos ? std::string() : lower_copy(url.substr(0, colon));
}

}  // namespace

// `open` has no ">" so that tags with attributes match: "a<style x>b</style>c" gives "ac". When
// the opening tag or the element is never closed, everything from its "<" on is dropped.
std::string remove_html_element(std::string_view text, std::string_view name) {
  const std::string open = fmt::format("<{}", name), close = fmt::format("</{}>", name);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t match = find_any_case(text, open, at);
    if (match == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, match - at));
    const std::size_t tag_end = text.find('>', match);
    if (tag_end == std::string_view::npos) break;
    const std::size_t closing = find_any_case(text, close, tag_end + 1);
    if (closing == std::string_view::npos) break;
    at = closing + close.size();
  }
  return out;
}

// One pass whose output is not read again, so "&amp;lt;" becomes "&lt;" and not "<".
std::string decode_html_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    // A reference name has at most eight characters before its ";".
    const std::size_t semi = text.substr(amp + 1, 9).find(';');
    // `semi` counts from the character after the "&", hence the step of `amp + semi + 2` to get
    // past the ";": for "&lt;" at 0 it is 2 and reading goes on at 4.
    if (semi != std::string_view::npos) {
      const std::string_view name = text.substr(amp + 1, semi);
      if (auto named = named_reference(name)) {
        out.append(*named);
        i = amp + semi + 2;
        continue;
      }
      if (auto code = numeric_reference(name)) {
        base::append_utf8(out, *code);
        i = amp + semi + 2;
        continue;
      }
    }
    // Not a known reference: only the "&" is copied and the scan resumes right after it, so
    // "&&lt;" still gives "&<".
    out += '&';
    i = amp + 1;
  }
  return out;
}

HtmlPageText html_page_text(std::string_view html) {
  HtmlPageText page;
  const std::size_t open = find_any_case(html, "<title");
  // A missing piece passes npos along this chain, so the title stays unset unless all three parts
  // were found.
  const std::size_t tag_end = open == std::string_view::npos ? open : html.find('>', open);
  const std::size_t close = tag_end == std::string_view::npos ? tag_end : find_any_case(html, "</title>", tag_end + 1);
  if (close != std::string_view::npos)
    page.title = collapsed(decode_html_entities(html.substr(tag_end + 1, close - tag_end - 1)));
  std::string text(html);
  // The order of these steps matters. Whole elements go while their tags can still be found; tags
  // go before references are decoded, so that "&lt;b&gt;" stays as the visible text "<b>"; lines
  // are tidied last, because decoding can produce new white space.
  for (std::string_view element : dropped_elements) text = remove_html_element(text, element);
  page.text = tidy_lines(decode_html_entities(strip_tags(text)));
  return page;
}

// Makes one request per turn of the loop on a single handle. A redirect is checked and becomes the
// next turn's address; any other result returns, whether refusal, HTTP error, oversized body,
// broken transfer or page. The order of those tests counts, since each relies on the earlier ones
// having ruled out their case. Failure messages name the `url` as given, a page its final address.
ToolOutcome browse_web_fetch(std::string_view url, std::optional<std::string_view> purpose,
                             const WebFetchOptions& options) {
  const std::string_view trimmed = base::trim_white_space(url);
  if (!starts_with_lower(trimmed, "http://") && !starts_with_lower(trimmed, "https://"))
    return failure(url, "only http/https URLs are allowed");
  if (!curl_started()) return failure(url, "the network library did not start");
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return failure(url, "the network library did not start");

  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  for (std::string_view header : {user_agent_header, accept_header, accept_language_header}) {
    // The append returns the list's head, or null with the old list untouched, which `headers`
    // then still frees. On success release() comes before reset(), as reset() alone would free the
    // nodes the new head belongs to.
    curl_slist* list = curl_slist_append(headers.get(), std::string(header).c_str());
    if (!list) return failure(url, "out of memory");
    headers.release();
    headers.reset(list);
  }

  // libcurl keeps only pointers to the gate, the error buffer and the header list, so all of them
  // must live as long as transfers run.
  SocketGate gate{options.allow_loopback, {}};
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // Each redirect comes back to the loop below, where its scheme is checked before anything is
  // requested from it.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy would connect on our behalf to an address we never checked.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its time-outs, which would affect the whole process when
  // other threads run.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, read_chunk_bytes);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_checked);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &gate);
  if (options.ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, options.ca_file->c_str());

  // One deadline for the whole chain: with a limit of 30 seconds and a first hop of 12, the second
  // gets 18.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(browse_time_limit_seconds);
  std::string current(trimmed);
  for (int redirects = 0;; ++redirects) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Must come before the time-out is set, because libcurl takes a time-out of 0 as no limit.
    if (left.count() <= 0) return failure(url, fmt::format("timed out after {} seconds", browse_time_limit_seconds));
    Hop hop;
    hop.curl = handle;
    // Cleared with the error buffer so that a message left by an earlier hop is not reported for
    // this one.
    gate.refused.clear();
    error_buffer[0] = '\0';
    curl_easy_setopt(handle, CURLOPT_URL, current.c_str());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // `hop` is new in each turn, so its address has to be handed over again.
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &hop);
    const CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);

    // A redirect with a body ends in the write error on_body caused, which `hop.redirect` tells
    // apart from a real failure; one without a body ends with CURLE_OK. A redirect that broke off
    // otherwise falls through to the HTTP error below.
    if (status != 0 && is_followed_redirect(status) && location != nullptr &&
        (code == CURLE_OK || hop.redirect)) {
      // `redirects` counts those already followed: with a limit of 5, five are followed and the
      // sixth fails.
      if (redirects == browse_redirect_limit)
        return failure(url, fmt::format("too many redirects (more than {})", browse_redirect_limit));
      // Copied because the string belongs to the handle and does not outlast the next transfer.
      const std::string next(location);
      const std::string scheme = lowered_scheme_of(next);
      if (scheme != "http" && scheme != "https")
        return failure(url, fmt::format("redirect to {} refused: only http/https URLs are allowed", next));
      // The step from http up to https is allowed, so once a chain has reached https it stays
      // there.
      if (scheme == "http" && lowered_scheme_of(current) == "https")
        return failure(url, fmt::format("redirect from https to plain http refused: {}", next));
      current = next;
      continue;
    }
    // A host may have both refused and allowed addresses; when an allowed one answered, the status
    // is not 0 and the refusal does not matter.
    if (!gate.refused.empty() && status == 0)
      return failure(url, fmt::format("{} is this computer or a local network address; not fetched", gate.refused));

    const bool head_received = status != 0;
    if (status < 200 || status > 299) {
      if (!head_received) return failure(url, curl_error_text(code, error_buffer));
      // A body that broke off or outgrew its cap is not shown.
      const std::string body = code == CURLE_OK ? base::utf8_lossy(hop.body) : std::string();
      return {fmt::format("browse {}: HTTP {}\n{}", url, status, body), false, false};
    }
    // Tested before `code`, since stopping at the cap also leaves a write error, which would be
    // reported as a failed read.
    if (hop.over)
      return failure(url, fmt::format("response exceeded {} MB safety ceiling — widen `BROWSE_BODY_CAP` in "
                                      "daemon/toolbelt if you trust this endpoint, or hit it with a more "
                                      "specific request.",
                                      BROWSE_BODY_CAP >> 20));
    // Here the status was 2xx but the body broke off, for instance at the time-out; the part that
    // arrived is not returned.
    if (code != CURLE_OK) return failure(url, fmt::format("read body: {}", curl_error_text(code, error_buffer)));

    char* effective = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
    const std::string final_url = effective ? std::string(effective) : current;
    char* type = nullptr;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type);
    // The type is the server's text and goes into a single line of the result, so one that is
    // empty or holds control or non-ASCII characters is replaced.
    const std::string content_type =
        type != nullptr && visible_ascii(type) ? std::string(type) : std::string("application/octet-stream");

    const std::string body = base::utf8_lossy(hop.body);
    // "application/xhtml+xml" contains "html" and counts as well. Any type without it, even
    // "text/plain", leads to the look at the start of the body.
    const bool html = lower_copy(content_type).find("html") != std::string::npos || [&] {
      const std::string head = lower_copy(base::utf8_prefix(body, html_sniff_chars));
      return head.find("<html") != std::string::npos || head.find("<!doctype html") != std::string::npos ||
             head.find("<body") != std::string::npos;
    }();

    std::string text = fmt::format("browse {}", final_url);
    if (purpose && !purpose->empty()) fmt::format_to(std::back_inserter(text), " — {}", *purpose);
    // The size is that of the bytes received, not of the decoded or stripped text below.
    fmt::format_to(std::back_inserter(text), "\ncontent-type: {}, {} bytes\n", content_type, hop.body.size());
    if (html) {
      HtmlPageText page = html_page_text(body);
      if (page.title && !page.title->empty()) fmt::format_to(std::back_inserter(text), "title: {}\n", *page.title);
      text += "---\n";
      text += page.text;
    } else {
      text += "---\n";
      text += body;
    }
    return {std::move(text), true, false};
  }
}

}  // namespace tolvane::daemon
