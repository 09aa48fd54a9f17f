// One blocking exchange per request over libcurl, with our own redirect
// handling so the bearer token's travels stay under our control.
#include "hub/http.hpp"

#include "base/text.hpp"
#include "hub/urls.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

namespace tolvane::hub {
namespace {

// Builds requests, sends them through libcurl and turns the outcome into a reply or a `HubError`.
// `hub_send` and `hub_sse_request` both go through `send_following`, which checks scheme and token
// before each hop and calls `send_once` for the exchange. There two callbacks share one
// `Transfer`: the status must be recorded from the headers before the body callback can choose
// between streaming and buffering. `HubSent` carries the raw result, and `hub_read_response`
// judges it: transport first, then status, then size.
std::string cap_text(std::uint64_t cap) {
  if (cap >= 1024 * 1024 && cap % (1024 * 1024) == 0) return fmt::format("{} MiB", cap / (1024 * 1024));
  if (cap >= 1024 && cap % 1024 == 0) return fmt::format("{} KiB", cap / 1024);
  return fmt::format("{} B", cap);
}

// An HTML error page says little a user can read: its title, if any.
std::string short_of_html(std::string_view text) {
  // Only the first 4096 bytes are searched, so a title must open and close within them to be
  // found. Offsets found in the lowered copy are used on the original text, so lowering must not
  // change the length.
  std::string lower = text::ascii_lower(text.substr(0, std::min<std::size_t>(text.size(), 4096)));
  std::string_view trimmed = ::base::trim_white_space(lower);
  if (!trimmed.starts_with("<!doctype html") && !trimmed.starts_with("<html") && !trimmed.starts_with("<head") &&
      !trimmed.starts_with("<body"))
    return std::string(text);
  auto open = lower.find("<title>");
  auto close = lower.find("</title>");
  // An empty result makes `display` show the bare "HTTP 502" form without a colon.
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  // The 7 is the length of "<title>". In "<html><title>Bad</title>" `open` is 6 and `close` 16, so
  // 3 bytes are taken from 13: "Bad".
  return std::string(::base::trim_white_space(text.substr(open + 7, close - open - 7)));
}

// Hub threads may reach `send_once` at the same moment; the flag lets just one of them run
// libcurl's global setup while the others wait.
std::once_flag curl_ready;

struct Transfer {
  std::string body;
  std::size_t cap = 0;
  bool over_cap = false;
  // Null when the body is to be buffered. Otherwise it points at the caller's own function, which
  // has to outlive the exchange.
  const std::function<bool(std::string_view)>* stream = nullptr;
  bool stream_stopped = false;
  long status = 0;
};

// libcurl takes a return value other than the byte count as a failed write and stops. Returning 0
// is therefore how both the cap and a caller's `false` end a transfer, and the flags tell
// `send_once` that the stop was intended.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // Only a 2xx body is streamed; that of a redirect or an error is buffered, so the caller's
  // function does not receive error text as events.
  if (t->stream && t->status >= 200 && t->status < 300) {
    if (!(*t->stream)(std::string_view(data, n))) {
      t->stream_stopped = true;
      return 0;
    }
    return n;
  }
  // A body of exactly `cap` bytes still fits. With a cap of 65536, 65530 bytes held and 10
  // arriving, 6 are kept and the transfer ends.
  if (t->body.size() + n > t->cap) {
    t->body.append(data, t->cap - t->body.size());
    t->over_cap = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A new status line starts a new reply (after a 100 Continue, say).
  if (line.starts_with("HTTP/")) {
    // The three characters after the first space are the code: "HTTP/2 200" gives 200, with or
    // without a reason phrase behind it.
    auto space = line.find(' ');
    t->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  }
  return size * count;
}

// Printable ASCII only. This keeps CR and LF out, which would otherwise end the authorization line
// and begin another header.
bool header_safe(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::string scheme_of(std::string_view url) {
  auto sep = url.find("://");
  return sep == std::string_view::npos ? std::string() : text::ascii_lower(url.substr(0, sep));
}

// Where a redirect points, made absolute against the address it came from.
std::string resolve_location(std::string_view from, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  auto sep = from.find("://");
  if (sep == std::string_view::npos) return std::string(location);
  // `sep + 1` keeps the scheme with its colon, so "//" and a new host take over the scheme of the
  // address they came from.
  if (location.starts_with("//")) return std::string(from.substr(0, sep + 1)) + std::string(location);
  std::size_t path_start = from.find('/', sep + 3);
  std::string origin(from.substr(0, path_start));
  if (location.starts_with('/')) return origin + std::string(location);
  // A relative target replaces what follows the last slash of the path, query dropped: "c" against
  // path "/a/b?x=1" gives "/a/c".
  std::string_view path = path_start == std::string_view::npos ? "/" : from.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  return origin + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

struct Outcome {
  HubSent sent;
  Transfer transfer;
};

HubSent send_once(const HubRequest& request, const std::optional<Secret>& token, std::size_t cap,
                  const std::function<bool(std::string_view)>* stream) {
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HubSent sent;
  CURL* curl = curl_easy_init();
  if (!curl) {
    sent.transport_error = "could not start a request";
    return sent;
  }
  Transfer t;
  t.cap = cap;
  t.stream = stream;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("accept: " + request.accept).c_str());
  if (token) headers = curl_slist_append(headers, ("authorization: Bearer " + token->reveal()).c_str());
  if (!request.content_type.empty())
    headers = curl_slist_append(headers, ("content-type: " + request.content_type).c_str());
  // An empty value removes libcurl's own Expect header, so a larger body is sent without first
  // waiting for a 100 Continue.
  headers = curl_slist_append(headers, "Expect:");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count();
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which would not be sound in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // At least 1, because libcurl reads 0 as its default: no overall limit here, and its built-in
  // connect limit on the next line.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(user_agent).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl must not follow redirects itself, or `send_following` could not drop the token between
  // hops.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  if (request.method == "POST" || request.method == "PUT") {
    // libcurl keeps only the pointer, so `request.body` must stay unchanged until the transfer is
    // done. The explicit size lets the body hold zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // The body options select POST; this replaces only the verb and keeps the body handling.
    if (request.method == "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  sent.status = static_cast<int>(status);
  char* type = nullptr;
  // The strings read back here belong to the handle, so they are copied into `sent` before the
  // cleanup below frees them.
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) sent.content_type = type;
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
    sent.announced = static_cast<std::uint64_t>(length);
  char* location = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) sent.location = location;
  sent.over_cap = t.over_cap;
  sent.body = std::move(t.body);
  // A write error caused by our own callbacks is no transport failure: the reply is kept, and
  // `over_cap` or the caller's `false` explains the early end.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && (t.over_cap || t.stream_stopped))) {
    sent.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    sent.transport_error = curl_easy_strerror(code);
  }
  // The list may be freed only after the transfer, since libcurl does not copy it.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return sent;
}

HubSent send_following(HubRequest request, const std::function<bool(std::string_view)>* stream) {
  // Kept apart from the request so that a token dropped at one hop stays dropped for the later
  // ones, even if they lead back to the first host.
  std::optional<Secret> token = request.token;
  for (int hop = 0;; ++hop) {
    std::string scheme = scheme_of(request.url);
    if (scheme != "http" && scheme != "https") {
      HubSent refused;
      refused.transport_error = fmt::format("not an http or https address: {}", redact_url(request.url));
      return refused;
    }
    if (token) {
      if (!header_safe(token->reveal())) {
        HubSent refused;
        refused.transport_error = "the token holds a byte that cannot stand in a header";
        return refused;
      }
      if (scheme == "http" && !is_loopback_host(url_host(request.url))) {
        HubSent refused;
        refused.transport_error = fmt::format("refusing to send a token over plain http to {}", url_host(request.url));
        return refused;
      }
    }
    // A stream buffers only failed or redirecting replies, so the smaller cap is enough for it.
    HubSent sent = send_once(request, token, stream ? error_body_cap : body_cap, stream);
    bool redirect = sent.status == 301 || sent.status == 302 || sent.status == 303 || sent.status == 307 ||
                    sent.status == 308;
    // After five redirects a sixth is returned as it is, and `hub_read_response` then reports its
    // 3xx status as an error.
    if (sent.transport_error || !redirect || sent.location.empty() || hop >= 5) {
      if (!stream && sent.status >= 200 && sent.status < 300) return sent;
      if (!(sent.status >= 200 && sent.status < 300) && sent.body.size() > error_body_cap)
        sent.body.resize(error_body_cap);
      return sent;
    }
    std::string next = resolve_location(request.url, sent.location);
    // The token stays with the host it was meant for, and never leaves
    // https for http.
    if (url_host(next) != url_host(request.url) || (scheme == "https" && scheme_of(next) != "https")) token.reset();
    // 303 turns whatever method was used into a GET, 301 and 302 only a POST. 307 and 308 repeat
    // the method and body unchanged.
    if (sent.status == 303 || ((sent.status == 301 || sent.status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
      request.content_type.clear();
    }
    request.url = std::move(next);
  }
}

}  // namespace

std::string HubError::display() const {
  switch (kind) {
    case Kind::Network: return fmt::format("network: {}", text);
    case Kind::Status: {
      std::string shown = short_of_html(text);
      if (::base::trim_white_space(shown).empty()) return fmt::format("HTTP {}", status);
      return fmt::format("HTTP {}: {}", status, shown);
    }
    case Kind::Decode: return fmt::format("decode: {}", text);
    case Kind::TimedOut: return fmt::format("network: timed out ({})", text);
    case Kind::TooLarge:
      return fmt::format("the response was larger than the {} cap ({} bytes) — ask for less", cap_text(cap), bytes);
  }
  return text;
}

HubRequest hub_get(std::string url, std::optional<Secret> token, std::chrono::nanoseconds timeout) {
  HubRequest request;
  request.url = std::move(url);
  request.token = std::move(token);
  request.timeout = timeout;
  return request;
}

HubRequest hub_request(bool put, std::string url, std::optional<Secret> token, std::chrono::nanoseconds timeout) {
  HubRequest request = hub_get(std::move(url), std::move(token), timeout);
  request.method = put ? "PUT" : "POST";
  return request;
}

HubRequest& json_body(HubRequest& request, std::string body) {
  request.content_type = "application/json";
  request.body = std::move(body);
  return request;
}

HubSent hub_send(const HubRequest& request) { return send_following(request, nullptr); }

std::expected<HubReply, HubError> hub_read_response(const HubSent& sent) {
  if (sent.transport_error) {
    if (sent.timed_out) return std::unexpected(HubError::timed_out(*sent.transport_error));
    // The reply had begun: it was its body that broke off.
    if (sent.status >= 200 && sent.status <= 299)
      return std::unexpected(HubError::network("read body: " + *sent.transport_error));
    return std::unexpected(HubError::network(*sent.transport_error));
  }
  // Judged before the cap, so an oversized error page is reported by its status and not as too
  // large.
  if (sent.status < 200 || sent.status > 299) return std::unexpected(HubError::http(sent.status, read_error_body(sent.body)));
  // Without an announced length the size is given as one more than was kept: a body cut at 4194304
  // bytes reports 4194305.
  if (sent.over_cap)
    return std::unexpected(HubError::too_large(body_cap, std::max<std::uint64_t>(sent.announced, sent.body.size() + 1)));
  HubReply reply;
  reply.html = text::ascii_lower(sent.content_type).starts_with("text/html");
  reply.body = sent.body;
  return reply;
}

std::string read_error_body(std::string_view body) {
  std::string text = ::base::utf8_lossy(body.substr(0, std::min(body.size(), error_body_cap)));
  // The text lands in log lines and on screen: a server's escape sequences
  // must not reach a terminal from there.
  for (char& c : text)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') || c == 0x7F) c = ' ';
  return ellipsize(text, 600);
}

// Counts characters, not bytes, so a UTF-8 sequence is not split: "añbc" with limit 3 gives
// "añb…". The "…" comes on top of the limit.
std::string ellipsize(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < limit; ++n) {
    if (at >= text.size()) return std::string(text);
    // A length of 0 still advances by one byte, so bad input cannot stall the count.
    std::size_t len = ::base::utf8_sequence_length(text, at);
    at += len == 0 ? 1 : len;
  }
  if (at >= text.size()) return std::string(text);
  return std::string(text.substr(0, at)) + "…";
}

std::string url_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // `unsigned char` keeps bytes above 0x7F positive, so the shift gives a valid index: "é" is C3
  // A9 and becomes "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}


std::expected<void, HubError> hub_sse_request(const std::string& url, const Secret& token,
                                              std::chrono::nanoseconds timeout,
                                              const std::function<bool(std::string_view)>& on_bytes) {
  HubRequest request = hub_get(url, token, timeout);
  request.accept = "text/event-stream";
  HubSent sent = send_following(std::move(request), &on_bytes);
  // The timeout covers the whole stream, not just its opening. Running into it after a 2xx status
  // counts as a normal end, so the caller gets success and may open the stream again.
  if (sent.transport_error && !(sent.status >= 200 && sent.status < 300 && sent.timed_out)) {
    if (sent.timed_out) return std::unexpected(HubError::timed_out(*sent.transport_error));
    return std::unexpected(HubError::network(*sent.transport_error));
  }
  if (sent.status < 200 || sent.status > 299) return std::unexpected(HubError::http(sent.status, read_error_body(sent.body)));
  return {};
}

}  // namespace tolvane::hub
