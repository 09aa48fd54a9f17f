// The hosted-models provider over grpc++: the request and its metadata, the
// channel to the hub's door, and the reading of the event stream.
#include "ai/morvale.hpp"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <base/white_space.hpp>

#include "ai/hub_link.hpp"
#include "ai/model_handle.hpp"
#include "ai/pump_stream.hpp"
#include "base/host.hpp"
#include "person_models.grpc.pb.h"

namespace tolvane::ai {

using nuvix_ai::AiError;
using nuvix_ai::AiRequest;
namespace pb = nuvix::terminal::models::v1;

namespace {

constexpr std::uint8_t hosted_capabilities[] = {0, 5, 2};
// Answer for three cases alike: the link gives no door address, the hub's door is not open, or
// `door_channel` refuses the address.
const char* const door_closed =
    "Your Morvale's AI can't be reached from tolvane yet. The Daemon uses the model on this computer until it can.";

// Joins the text parts with nothing between them and skips every other kind of part, so images
// have to be collected separately.
std::string parts_text(const nuvix_ai::AiMessage& m) {
  std::string text;
  for (const auto& part : m.content)
    if (const auto* t = std::get_if<nuvix_ai::TextPart>(&part)) text += t->text;
  return text;
}

// A channel per door address, shared by every call: channels connect
// lazily and reconnect by themselves. Plain (non-TLS) channels are allowed
// only to this computer, since the call carries the sign-in token.
std::shared_ptr<grpc::Channel> door_channel(const std::string& url) {
  static std::mutex mutex;
  // Entries are never removed, so a channel lives as long as the process.
  static std::map<std::string, std::shared_ptr<grpc::Channel>> channels;
  std::string_view rest = url;
  bool tls = false;
  if (rest.starts_with("https://")) {
    tls = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return nullptr;
  }
  // Drops the path: "host:8443/x" becomes "host:8443". Without a slash `find` gives npos and the
  // whole text stays.
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty() || rest.find('@') != std::string_view::npos) return nullptr;
  std::string target(rest);
  const auto colon = target.rfind(':');
  // A last colon that still has a `]` after it belongs to a bracketed IPv6 address. So "[::1]" has
  // no port, while "[::1]:8443" splits into host "[::1]" and its port.
  const bool has_port = colon != std::string::npos && target.find(']', colon) == std::string::npos;
  const std::string host = has_port ? target.substr(0, colon) : target;
  if (!tls && !is_loopback_host(host)) return nullptr;
  // Writing the default port out also makes "host" and "host:443" share one channel under TLS.
  if (!has_port) target += tls ? ":443" : ":80";
  std::lock_guard lock(mutex);
  // The key carries the kind of channel, so a plain channel is never handed out for a TLS address
  // with the same host and port. A new key starts as null and is filled below, still under the
  // lock.
  auto& channel = channels[(tls ? "tls " : "plain ") + target];
  if (!channel) {
    grpc::ChannelArguments args;
    // gRPC's default limit is 4 MB per received message; a larger one would fail the call. This
    // allows 83,886,080 bytes.
    args.SetMaxReceiveMessageSize(80 * 1024 * 1024);
    channel = grpc::CreateCustomChannel(
        target, tls ? grpc::SslCredentials(grpc::SslCredentialsOptions{}) : grpc::InsecureChannelCredentials(), args);
  }
  return channel;
}

struct PreparedChat {
  std::shared_ptr<grpc::Channel> channel;
  pb::PersonChatRequest request;
  std::string chosen_model;
  nuvix_ai::Secret token;
  std::string morvale_id;
};

// Steps before anything is sent: session, door, model, messages, headers.
std::expected<PreparedChat, AiError> prepare_chat(const std::string& provider_model, const AiRequest& request) {
  // Each callback of the link may be unset; an unset one counts as having no answer.
  const HubLink link = hub_link();
  std::optional<HubSession> session = link.session ? link.session() : std::nullopt;
  if (!session) return std::unexpected(AiError::transport("you're not signed in"));
  std::optional<std::string> url = link.door_url ? link.door_url(session->host) : std::nullopt;
  if (!hub_door_open().load(std::memory_order_relaxed) || !url) return std::unexpected(AiError::transport(door_closed));
  PreparedChat chat;
  chat.channel = door_channel(*url);
  if (!chat.channel) return std::unexpected(AiError::transport(door_closed));

  // Both are views into the caller's strings and are copied before they are kept. A name of
  // nothing but white space counts as not given.
  const std::string_view asked = request.model ? ::base::trim_white_space(*request.model) : std::string_view();
  const std::string_view own = ::base::trim_white_space(provider_model);
  // The request's model wins, then the provider's own, then the hub's current one. With "  " asked
  // and " m1 " as the provider's, "m1" is sent. The hub's name is only tested for being empty, not
  // trimmed.
  if (!asked.empty()) chat.chosen_model = std::string(asked);
  else if (!own.empty()) chat.chosen_model = std::string(own);
  else if (auto hub = link.current_person_model ? link.current_person_model() : std::nullopt; hub && !hub->empty())
    chat.chosen_model = *hub;
  else return std::unexpected(AiError::transport("your Morvale offers no model to this account"));

  chat.request.set_model(chat.chosen_model);
  for (const auto& m : request.messages) {
    pb::PersonChatMessage* out = chat.request.add_messages();
    switch (m.role) {
      case nuvix_ai::MessageRole::System: out->set_role("system"); out->set_content(parts_text(m)); break;
      case nuvix_ai::MessageRole::Assistant: out->set_role("assistant"); out->set_content(parts_text(m)); break;
      // A tool's result travels as a user message, taken from `tool_content` alone.
      case nuvix_ai::MessageRole::Tool: out->set_role("user"); out->set_content(m.tool_content); break;
      case nuvix_ai::MessageRole::User:
        out->set_role("user");
        out->set_content(parts_text(m));
        // Only user messages carry images. They go in a list of their own, so their position
        // between the text parts is not kept.
        for (const auto& part : m.content)
          if (const auto* img = std::get_if<nuvix_ai::ImagePart>(&part)) out->add_images(img->data);
        break;
    }
  }
  if (request.max_tokens) chat.request.set_max_tokens(*request.max_tokens);
  if (request.temperature) chat.request.set_temperature(static_cast<float>(*request.temperature));
  chat.request.set_client("tolvane");

  // Checked with its prefix, because this exact string becomes the metadata value in `run_chat`.
  // It has to be refused here, before gRPC sees it.
  if (!header_value_ok("Bearer " + session->token.reveal()))
    return std::unexpected(AiError::transport("the sign-in token has characters a header cannot carry"));
  if (!header_value_ok(session->morvale_id))
    return std::unexpected(AiError::transport("the Morvale's id has characters a header cannot carry"));
  chat.token = std::move(session->token);
  chat.morvale_id = std::move(session->morvale_id);
  return chat;
}

// Body of the stream, run on the pump thread. Unless the consumer stops it, it emits any number of
// text deltas and then exactly one last item: the finished reply or an error.
void run_chat(PumpStream::Port& port, const std::string& provider_model, const AiRequest& request) {
  auto chat = prepare_chat(provider_model, request);
  if (!chat) {
    port.emit(std::unexpected(std::move(chat.error())));
    return;
  }
  grpc::ClientContext context;
  // An absolute time one hour ahead. Once it passes, `Read` returns false and the status from
  // `Finish` becomes the error item.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(3600));
  context.AddMetadata("authorization", "Bearer " + chat->token.reveal());
  context.AddMetadata("morvale-id", chat->morvale_id);
  // The context lives in this frame: the interrupter is withdrawn first.
  struct Withdraw {
    PumpStream::Port& port;
    // Runs on every way out. Being declared after `context`, this object is destroyed before it,
    // and `on_interrupt` takes the stream's lock, so a cancel in progress is over before the
    // context goes.
    ~Withdraw() { port.on_interrupt(nullptr); }
  } withdraw{port};
  // Registered before the call starts, so a cancel has something to act on from the first moment.
  // If the consumer has already gone, `on_interrupt` calls it at once.
  port.on_interrupt([&context] { context.TryCancel(); });

  pb::PersonModels::Stub stub(chat->channel);
  std::unique_ptr<grpc::ClientReader<pb::ChatEvent>> reader = stub.Chat(&context, chat->request);
  pb::ChatEvent event;
  std::string text;
  bool finished = false;
  // `Read` blocks until the next event; `TryCancel` from the interrupter makes it return false.
  while (!port.stopped() && reader->Read(&event)) {
    if (event.event_case() == pb::ChatEvent::kText) {
      if (event.text().empty()) continue;
      // Kept as well as emitted: the closing event carries no text, and the reply built from it
      // needs the whole.
      text += event.text();
      port.emit(nuvix_ai::TextDelta{event.text()});
    } else if (event.event_case() == pb::ChatEvent::kDone) {
      const pb::Done& d = event.done();
      // Filled by position, so the order must follow the fields of `HostedDone`; swapping
      // neighbours of the same type would still compile.
      auto reply = hosted_reply_from_done({d.finish_reason(), d.tokens_in(), d.tokens_out(), d.model(),
                                           d.reason_code(), d.reason()},
                                          text, chat->chosen_model);
      if (reply) port.emit(nuvix_ai::Done{std::move(*reply)});
      else port.emit(std::unexpected(std::move(reply.error())));
      // Set for a refusal too: the outcome has been handed over, and the call's status must not
      // add a second one.
      finished = true;
      break;
    }
  }
  // `Finish` waits for the server to close the call. Cancelling first keeps a server that holds
  // the stream open from delaying the return; the resulting status is ignored below.
  if (finished) context.TryCancel();
  const grpc::Status status = reader->Finish();
  if (finished || port.stopped()) return;
  // Even an OK status is an error here, since no closing event came and the text may be cut short.
  if (!status.ok()) port.emit(std::unexpected(AiError::transport("your Morvale's AI: " + status.error_message())));
  else port.emit(std::unexpected(AiError::transport("your Morvale's AI ended the call without finishing it")));
}

// Keeps nothing but the model's name; every call opens a stream of its own. The name is shared
// rather than referenced, so a running call may outlive the provider.
class HostedModelsProvider final : public nuvix_ai::AiProvider {
public:
  explicit HostedModelsProvider(std::string model) : model_(std::make_shared<const std::string>(std::move(model))) {}

  std::string_view name() const override { return "morvale"; }
  std::span<const std::uint8_t> capabilities() const override { return hosted_capabilities; }

  std::unique_ptr<nuvix_ai::Completion> complete(AiRequest request) const override {
    return completion_over_stream([model = model_, request = std::move(request)] { return open(model, request); },
                                  "your Morvale's AI ended the call without finishing it");
  }

  std::unique_ptr<nuvix_ai::EventStream> stream(AiRequest request) const override {
    return open(model_, std::move(request));
  }

private:
  // Only builds the stream. The body, and with it the session lookup, runs at the first `next()`
  // or `poll()`.
  static std::unique_ptr<PumpStream> open(std::shared_ptr<const std::string> model, AiRequest request) {
    return std::make_unique<PumpStream>("morvale:chat", [model, request = std::move(request)](PumpStream::Port& port) {
      run_chat(port, *model, request);
    });
  }

  std::shared_ptr<const std::string> model_;
};

}  // namespace

bool header_value_ok(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b <= 0x7e;
  });
}

std::expected<nuvix_ai::AiResponse, AiError> hosted_reply_from_done(const HostedDone& done, const std::string& text,
                                                                      const std::string& chosen_model) {
  // A reason code alone is enough for a refusal, even beside the finish reason "stop". The code
  // stands in as the error text when no reason is given.
  if (!done.reason_code.empty() || done.finish_reason == "error")
    return std::unexpected(AiError::http("morvale", 400, done.reason.empty() ? done.reason_code : done.reason));
  nuvix_ai::AiResponse reply;
  // An empty finish reason counts as a normal end; an unknown one becomes `Other` rather than an
  // error.
  reply.stop_reason = done.finish_reason.empty() || done.finish_reason == "stop" ? nuvix_ai::StopReason::EndTurn
                      : done.finish_reason == "length"                          ? nuvix_ai::StopReason::MaxTokens
                                                                                : nuvix_ai::StopReason::Other;
  reply.content.push_back(nuvix_ai::TextPart{text});
  reply.model = done.model.empty() ? chosen_model : done.model;
  nuvix_ai::AiUsage usage;
  // Capped before narrowing: 5,000,000,000 becomes 4,294,967,295, where the cast alone would give
  // 705,032,704.
  usage.input_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(done.tokens_in, UINT32_MAX));
  usage.output_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(done.tokens_out, UINT32_MAX));
  // Added in 64 bits from the capped counts: 4,294,967,295 plus 10 stays at the cap, where a
  // 32-bit sum would wrap to 9.
  usage.total_tokens = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t(usage.input_tokens) + usage.output_tokens, UINT32_MAX));
  reply.usage = usage;
  return reply;
}

std::shared_ptr<const nuvix_ai::AiProvider> hosted_models_provider(std::string model) {
  return std::make_shared<HostedModelsProvider>(std::move(model));
}

}  // namespace tolvane::ai
