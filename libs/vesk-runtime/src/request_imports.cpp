// The imports through which a vesk asks the host for something (a host
// verb, a model's answer, a line typed by the person, realtime topics) or
// tells it something (a notification, a link, an embed). None waits: a
// request answers its number at once and the host's answer arrives later
// through `oa_event`.
#include "import_bodies.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "imports.hpp"
#include "vm.hpp"

namespace vesk {
namespace {

constexpr uint64_t text_cap = 65536;
constexpr size_t most_subscriptions = 64;
// The check in host_call_body is "greater than", so an answer is still queued when 63 events wait,
// making 64, and is refused once 64 wait.
constexpr size_t most_queued_answers = 63;

// The limiter's token rule without its notices: true when a token was
// spent; a refused call is counted and never reported.
bool take_token(LogLimiter& bucket, double now) {
  // The refill is the elapsed share of the period times the capacity: with capacity 5 and period
  // 1000, 400 ms bring 2 tokens, never past 5. A clock reading below the last one adds nothing,
  // and the first call works with the tokens the bucket started with.
  if (bucket.has_last)
    bucket.tokens = std::min<double>(bucket.capacity, bucket.tokens + std::max(now - bucket.last, 0.0) / bucket.period * bucket.capacity);
  bucket.has_last = true;
  // Moved on even when the call is then refused, because the time up to now has already been
  // turned into tokens and would otherwise be counted twice.
  bucket.last = now;
  // Tokens are fractional: 0.6 refuses the call but stays in the bucket and counts towards the
  // next whole token.
  if (bucket.tokens < 1) {
    ++bucket.dropped;
    return false;
  }
  bucket.tokens -= 1;
  // So `dropped` holds the refusals since the last token that was spent.
  bucket.dropped = 0;
  return true;
}

// Without a clock the time stands at 0, so no bucket refills and only its starting tokens can be
// spent.
double now_ms(const HostState& host) { return host.clock ? host.clock->monotonic_ms() : 0; }

// A double holds each 32-bit number exactly, so the guest can match it with the later answer; -1
// cannot collide with one.
double request_number(uint32_t n) { return n == request_refused ? -1.0 : static_cast<double>(n); }

// The order must match `names` in message_body, which is indexed by the value.
enum class Message : uint8_t { Notify, OpenUrl, SetEmbed };

// Answers 0 whether the message was queued, limited or unreadable, so the guest cannot tell these
// apart. The text is read before the limiter is asked, so unreadable text costs no token.
ImportAnswer message_body(HostState& host, std::span<const double> args, Message kind) {
  static constexpr std::string_view names[] = {"notify", "open_url", "set_embed"};
  auto text = read_guest_text(host.memory, args[0], args[1], text_cap);
  if (!text) {
    note_bad_bytes(host, names[static_cast<int>(kind)]);
    return 0.0;
  }
  // One bucket for each kind, so a burst of notifications leaves the allowance for links and
  // embeds untouched.
  LogLimiter& bucket = kind == Message::Notify    ? host.notify_limiter
                       : kind == Message::OpenUrl ? host.open_url_limiter
                                                  : host.set_embed_limiter;
  if (!take_token(bucket, now_ms(host))) return 0.0;
  switch (kind) {
    case Message::Notify: host.outgoing.emplace_back(event::Notify{std::move(*text)}); break;
    case Message::OpenUrl: host.outgoing.emplace_back(event::OpenUrl{std::move(*text)}); break;
    case Message::SetEmbed: host.outgoing.emplace_back(event::SetEmbed{std::move(*text)}); break;
  }
  return 0.0;
}

}  // namespace

ImportAnswer host_call_body(HostState& host, std::span<const double> args) {
  auto name = read_guest_text(host.memory, args[0], args[1], text_cap);
  auto payload = read_guest_text(host.memory, args[2], args[3], text_cap);
  if (!name || !payload) {
    note_bad_bytes(host, "host_call");
    return -1.0;
  }
  // Opened before the name is checked, so an undeclared verb also needs a number and can be
  // refused by open_request like a declared one.
  const uint32_t n = open_request(host, request_host_call);
  if (n == request_refused) return -1.0;
  if (host.allowed_host_calls.contains(*name)) {
    host.outgoing.emplace_back(event::HostCallRequest{n, std::move(*name), std::move(*payload)});
    return static_cast<double>(n);
  }
  // Undeclared: answered by the runtime itself, as a failed host call, so
  // the guest learns it the way it learns any failed answer.
  host.pending_requests.erase(n);
  // The pending entry is already gone here, so answering -1 leaves no request waiting for an
  // answer that was never queued.
  if (host.queued_events.size() > most_queued_answers) return -1.0;
  std::string text = fmt::format("this vesk didn't declare {}", *name);
  // Queued instead of delivered here: the guest is still inside this import and must first receive
  // `n` to recognise the answer that carries it.
  host.queued_events.push_back(QueuedEvent{std::vector<uint8_t>(text.begin(), text.end()), request_host_call,
                                           static_cast<int32_t>(n), false});
  return static_cast<double>(n);
}

ImportAnswer ai_body(HostState& host, std::span<const double> args) {
  auto request = read_guest_text(host.memory, args[0], args[1], text_cap);
  if (!request) {
    note_bad_bytes(host, "ai");
    return -1.0;
  }
  const uint32_t n = open_request(host, request_ai);
  // The event goes out only with a valid number, since the host's answer is matched by it; a
  // refused request sends nothing and answers -1.
  if (n != request_refused) host.outgoing.emplace_back(event::AiRequest{n, std::move(*request)});
  return request_number(n);
}

ImportAnswer text_prompt_body(HostState& host, std::span<const double> args) {
  auto first = read_guest_text(host.memory, args[0], args[1], text_cap);
  auto second = read_guest_text(host.memory, args[2], args[3], text_cap);
  if (!first || !second) {
    note_bad_bytes(host, "text_prompt");
    return -1.0;
  }
  const uint32_t n = open_request(host, request_text_prompt);
  if (n != request_refused) host.outgoing.emplace_back(event::PromptRequest{n, std::move(*first), std::move(*second)});
  return request_number(n);
}

// Sends the whole list of held topics each time, not just the newest one. Does nothing when the
// instance has no realtime.
void send_subscriptions(HostState& host) {
  if (!host.realtime) return;
  std::vector<std::pair<uint32_t, std::string>> held;
  // The number comes first in the pair so that sorting restores the order of subscribing: "b" held
  // as 1 and "a" as 2 are sent as b, a. Numbers are unique, so the topic never decides.
  for (const auto& [topic, number] : host.subscriptions) held.emplace_back(number, topic);
  std::sort(held.begin(), held.end());
  RoomSubscribe message;
  for (auto& [number, topic] : held) message.topics.push_back(std::move(topic));
  if (host.realtime->services) host.realtime->services->send(std::move(message), host.realtime->feeds);
}

ImportAnswer realtime_subscribe_body(HostState& host, std::span<const double> args) {
  if (!host.realtime) return -1.0;
  auto topic = read_guest_text(host.memory, args[0], args[1], text_cap);
  if (!topic) {
    note_bad_bytes(host, "realtime_subscribe");
    return -1.0;
  }
  // A topic already held answers its old number and sends nothing. This stands before the limit,
  // so it still works when all 64 places are taken.
  if (auto held = host.subscriptions.find(*topic); held != host.subscriptions.end()) return static_cast<double>(held->second);
  if (host.subscriptions.size() >= most_subscriptions) return -1.0;
  const uint32_t number = host.next_subscription++;
  // The topic is moved away here, so the lookup above has to come first.
  host.subscriptions.emplace(std::move(*topic), number);
  // Subscriptions made while the guest boots go out together at install.
  if (host.realtime_connected) send_subscriptions(host);
  return static_cast<double>(number);
}

// Answers 0 in every case, also when there is no service to send through. Publishing does not look
// at the subscriptions, so a topic need not be held.
ImportAnswer realtime_publish_body(HostState& host, std::span<const double> args) {
  if (!host.realtime) return 0.0;
  auto topic = read_guest_text(host.memory, args[0], args[1], text_cap);
  auto payload = read_guest_text(host.memory, args[2], args[3], text_cap);
  if (!topic || !payload) {
    note_bad_bytes(host, "realtime_publish");
    return 0.0;
  }
  if (host.realtime->services)
    host.realtime->services->send(RoomPublish{std::move(*topic), std::move(*payload)}, host.realtime->feeds);
  return 0.0;
}

ImportAnswer notify_body(HostState& host, std::span<const double> args) { return message_body(host, args, Message::Notify); }
ImportAnswer open_url_body(HostState& host, std::span<const double> args) { return message_body(host, args, Message::OpenUrl); }
ImportAnswer set_embed_body(HostState& host, std::span<const double> args) { return message_body(host, args, Message::SetEmbed); }

}  // namespace vesk
