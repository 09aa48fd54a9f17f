// Requests to the hub and its services: one blocking exchange per call
// (hub threads only), the reply checked and capped, and the failure as a
// value whose display text users read. A bearer token goes only over
// https (or to this computer), never to another host on a redirect, and
// only when every byte of it may stand in a header.
#pragma once

#include "base/host.hpp"

#include "records/wire.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::hub {

// A token: written anywhere it formats as "***"; `reveal` is for the one
// place it is sent or stored.
class Secret {
public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  const std::string& reveal() const { return value_; }
  bool empty() const { return value_.empty(); }
  friend bool operator==(const Secret&, const Secret&) = default;

private:
  std::string value_;
};

inline constexpr std::string_view user_agent = "tolvane/0.15.1";
// Reply bodies are read up to this many bytes.
inline constexpr std::uint64_t body_cap = 4 * 1024 * 1024;
// A failed reply's body, up to this many bytes, explains the failure.
inline constexpr std::size_t error_body_cap = 64 * 1024;
inline constexpr std::chrono::seconds sign_in_timeout{25};

struct HubError {
  enum class Kind { Network, Status, Decode, TimedOut, TooLarge };
  Kind kind = Kind::Network;
  std::string text;
  int status = 0;            // Status
  std::uint64_t cap = 0;     // TooLarge
  std::uint64_t bytes = 0;   // TooLarge: the size the server announced, or what was read

  static HubError network(std::string text) { return {Kind::Network, std::move(text)}; }
  static HubError decode(std::string text) { return {Kind::Decode, std::move(text)}; }
  static HubError timed_out(std::string text) { return {Kind::TimedOut, std::move(text)}; }
  static HubError http(int status, std::string text) { return {Kind::Status, std::move(text), status}; }
  static HubError too_large(std::uint64_t cap, std::uint64_t bytes) { return {Kind::TooLarge, {}, 0, cap, bytes}; }

  // "network: …", "HTTP 500: …", "decode: …", "network: timed out (…)",
  // "the response was larger than the 4 MiB cap (… bytes) — ask for less".
  std::string display() const;
};

// A request about to be sent.
struct HubRequest {
  std::string method = "GET";
  std::string url;
  std::optional<Secret> token;
  std::string accept = "application/json";
  std::string content_type;  // with the body
  std::string body;
  std::chrono::nanoseconds timeout = sign_in_timeout;
};

// A GET with the hub's headers (user agent, accept JSON, the bearer token
// when given).
HubRequest hub_get(std::string url, std::optional<Secret> token, std::chrono::nanoseconds timeout = sign_in_timeout);
// A request that carries a body: PUT when `put`, else POST. The caller
// puts the JSON body in with `json_body`.
HubRequest hub_request(bool put, std::string url, std::optional<Secret> token,
                       std::chrono::nanoseconds timeout = sign_in_timeout);
HubRequest& json_body(HubRequest& request, std::string body);

// What came back from the network, before any judgement.
struct HubSent {
  std::optional<std::string> transport_error;  // none when a reply came
  bool timed_out = false;
  int status = 0;
  std::string content_type;
  std::string body;           // at most the cap (error bodies: 64 KiB)
  bool over_cap = false;      // the body went past the cap and was cut off
  std::uint64_t announced = 0;  // content-length, 0 when not sent
  std::string location;       // a redirect's target
};

// Sends the request, following up to five redirects. The token is dropped
// on a redirect to another host or from https to http, and refused before
// anything is sent when it would travel in clear or holds a byte outside
// 0x20..0x7E.
HubSent hub_send(const HubRequest& request);

// A reply's body as text and whether it is an HTML page.
struct HubReply {
  std::string body;
  bool html = false;
};

// The send result judged: a transport failure, a status outside 2xx, or a
// body past 4 MiB becomes the error; else the body.
std::expected<HubReply, HubError> hub_read_response(const HubSent& sent);

// The text that explains a failed reply: the first 64 KiB as UTF-8 (bad
// sequences replaced), cut to 600 characters.
std::string read_error_body(std::string_view body);

// The first `limit` characters of `text` and "…" when it had more.
std::string ellipsize(std::string_view text, std::size_t limit);

// Every byte but A-Z a-z 0-9 - . _ ~ as "%XX".
std::string url_encode(std::string_view text);

using ::tolvane::is_loopback_host;

// A reply body read as `T` the shared way: an HTML page or unreadable JSON
// is a Decode error (the JSON reader's text, " :: ", the body cut to 300
// characters); an empty or blank body reads as null.
inline constexpr std::string_view html_reply_text =
    "the server answered with an HTML page, not JSON — that surface may not be mounted on this Morvale";

template <typename T>
std::expected<T, HubError> hub_decode(const HubReply& reply) {
  if (reply.html) return std::unexpected(HubError::decode(std::string(html_reply_text)));
  bool blank = reply.body.find_first_not_of(" \t\r\n") == std::string::npos;
  auto read = records::wire_read<T>(blank ? std::string_view("null") : std::string_view(reply.body));
  if (!read) return std::unexpected(HubError::decode(read.error() + " :: " + ellipsize(reply.body, 300)));
  return std::move(*read);
}

// hub_send, hub_read_response and hub_decode in one.
template <typename T>
std::expected<T, HubError> hub_fetch(const HubRequest& request) {
  auto reply = hub_read_response(hub_send(request));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return hub_decode<T>(*reply);
}

// Opens an event stream (accept "text/event-stream"): the body arrives
// through `on_bytes` as it comes; returning false from it ends the stream.
// A failure before the stream opens is a HubError as above.
std::expected<void, HubError> hub_sse_request(const std::string& url, const Secret& token,
                                              std::chrono::nanoseconds timeout,
                                              const std::function<bool(std::string_view)>& on_bytes);

}  // namespace tolvane::hub
