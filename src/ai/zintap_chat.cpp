// The local AI bridge as a model provider: a "studio.chat" run started on
// the bridge, its events read from the same connection, and a cancel sent
// on a connection of its own when the run is abandoned before its end.
#include "ai/zintap_chat.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <cmath>

#include <thread>

#include <base/white_space.hpp>

#include "ai/pump_stream.hpp"
#include "ai/zintap.hpp"

namespace tolvane::ai {

using nuvix_ai::AiError;
using nuvix_ai::AiRequest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t bridge_capabilities[] = {0, 5};

// A model name of nothing but white space counts as no name, so bridge_chat_request moves on to
// its next source.
bool blank(const std::string& text) { return ::base::trim_white_space(text).empty(); }

// Text parts are joined with nothing between them, so "ab" and "cd" give "abcd"; parts of other
// kinds are skipped.
std::string parts_text(const nuvix_ai::AiMessage& m) {
  std::string text;
  for (const auto& part : m.content)
    if (const auto* t = std::get_if<nuvix_ai::TextPart>(&part)) text += t->text;
  return text;
}

// Reads a count leniently: a missing key, a negative number, a fraction or a non-number gives 0. A
// larger value keeps only its low 32 bits, so 4294967301 gives 5.
std::uint32_t low_count(const Json& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return 0;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// Sends "studio.cancel" for a run nobody listens to any more. Runs on a
// short-lived thread of its own; whatever happens is dropped.
void send_cancel(std::string run_id) {
  // The thread is detached and owns its copy of the run id, so the stream that gave up the run can
  // end without waiting for the bridge.
  std::thread([run_id = std::move(run_id)] {
    pthread_setname_np(pthread_self(), "zintap:cancel");
    // Taken before connecting, so the time spent on the connection counts against the cancel's
    // bound as well.
    const auto deadline = Clock::now() + bridge_timings().cancel;
    auto connection = bridge_connect();
    if (!connection) return;
    (void)bridge_request(*connection, "studio.cancel", Json{{"run_id", run_id}}, deadline);
  }).detach();
}

}  // namespace

// Builds the "studio.chat" parameters. System messages leave the list and become one "system"
// text; the others keep their order. Optional settings the request does not carry are left out
// entirely.
Json bridge_chat_params(const std::string& model, const AiRequest& request) {
  Json params = Json::object();
  params["model"] = model;
  Json messages = Json::array();
  std::string system;
  // Kept apart from the text because a system message may be empty: it still counts, and the next
  // one is still set off by a blank line. "A" and "B" give "A\n\nB".
  bool has_system = false;
  for (const auto& m : request.messages) {
    if (m.role == nuvix_ai::MessageRole::System) {
      if (has_system) system += "\n\n";
      system += parts_text(m);
      has_system = true;
      continue;
    }
    Json message = Json::object();
    // A tool's result travels as a user message holding tool_content; its content parts are not
    // read.
    if (m.role == nuvix_ai::MessageRole::Tool) {
      message["role"] = "user";
      message["content"] = m.tool_content;
    } else {
      message["role"] = m.role == nuvix_ai::MessageRole::User ? "user" : "assistant";
      message["content"] = parts_text(m);
      Json images = Json::array();
      for (const auto& part : m.content)
        if (const auto* img = std::get_if<nuvix_ai::ImagePart>(&part)) images.push_back(nuvix_ai::base64_encode(img->data));
      if (!images.empty()) message["images"] = std::move(images);
    }
    messages.push_back(std::move(message));
  }
  params["messages"] = std::move(messages);
  if (has_system) params["system"] = system;
  // JSON has no NaN or infinity, so such a temperature is sent as null.
  if (request.temperature)
    params["sampling"] = Json{{"temperature", std::isfinite(*request.temperature) ? Json(*request.temperature) : Json(nullptr)}};
  if (request.max_tokens) params["max_tokens"] = *request.max_tokens;
  // Of the request's options only "think" is passed on, and only as a boolean; a string or number
  // there is ignored.
  if (request.options && request.options->is_object())
    if (auto think = request.options->find("think"); think != request.options->end() && think->is_boolean())
      params["think"] = think->get<bool>();
  return params;
}

// Lets through a "studio." event that carries this run's id and returns a copy of it. Anything
// else gives none, which run_stream takes as a line to skip, not as an error.
std::optional<Json> bridge_event_for_run(const Json& value, std::string_view run_id) {
  if (!value.is_object()) return std::nullopt;
  const auto event = value.find("event");
  const auto run = value.find("run_id");
  if (event == value.end() || !event->is_string() || run == value.end() || !run->is_string()) return std::nullopt;
  const auto& name = event->get_ref<const std::string&>();
  if (name.size() < 7 || !name.starts_with("studio.") || run->get_ref<const std::string&>() != run_id)
    return std::nullopt;
  return value;
}

// Builds the final reply. The text in result.message.content wins over the gathered tokens, even
// when it is empty; the tokens serve when the event has no such string. Fields of the wrong type
// are treated as missing.
nuvix_ai::AiResponse bridge_reply_from_done(const Json& event, const std::string& model, const std::string& gathered) {
  const Json* result = nullptr;
  if (auto r = event.find("result"); r != event.end() && r->is_object()) result = &*r;
  std::string text = gathered;
  if (result)
    if (auto message = result->find("message"); message != result->end() && message->is_object())
      if (auto content = message->find("content"); content != message->end() && content->is_string())
        text = content->get<std::string>();
  // Drops everything up to the last closing tag, which is 8 characters long. Text without the tag
  // is kept as it is, with its leading white space.
  if (auto close = text.rfind("</think>"); close != std::string::npos) {
    std::string_view rest = std::string_view(text).substr(close + 8);
    // Only the start is trimmed.
    const std::string_view whole = ::base::trim_white_space(rest);
    // The trimmed view lies inside rest, so the distance between their starts is the white space
    // to skip: for "\n Hi " it is 2, leaving "Hi ". An all-blank rest is cut to nothing without
    // relying on where an empty view points.
    const std::size_t start = whole.empty() ? rest.size() : static_cast<std::size_t>(whole.data() - rest.data());
    text = std::string(rest.substr(start));
  }
  nuvix_ai::AiResponse reply;
  // Holds when the event gives no reason; a reason other than "stop" or "length" becomes Other.
  reply.stop_reason = nuvix_ai::StopReason::EndTurn;
  if (result)
    if (auto reason = result->find("done_reason"); reason != result->end() && reason->is_string()) {
      const auto& r = reason->get_ref<const std::string&>();
      reply.stop_reason = r == "stop" ? nuvix_ai::StopReason::EndTurn
                          : r == "length" ? nuvix_ai::StopReason::MaxTokens
                                          : nuvix_ai::StopReason::Other;
    }
  Json stats = Json::object();
  if (auto s = event.find("stats"); s != event.end() && s->is_object()) stats = *s;
  nuvix_ai::AiUsage usage;
  usage.input_tokens = low_count(stats, "prompt_tokens");
  usage.output_tokens = low_count(stats, "generated_tokens");
  // Two 32-bit counts add up past 32 bits: the total saturates instead.
  const std::uint64_t total = std::uint64_t(usage.input_tokens) + usage.output_tokens;
  // For example, 4000000000 and 1000000000 add up to 5000000000 and are reported as 4294967295.
  usage.total_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
  reply.usage = usage;
  if (auto id = event.find("run_id"); id != event.end() && id->is_string()) reply.id = id->get<std::string>();
  reply.content.push_back(nuvix_ai::TextPart{std::move(text)});
  reply.model = model;
  return reply;
}

// The request's model comes first, then the provider's, and only when both are blank is the bridge
// asked for its list. The model used is kept in the run, so the reply can name it.
std::expected<ChatRun, AiError> bridge_chat_request(BridgeConnection& connection, const std::string& provider_model,
                                                    const AiRequest& request) {
  ChatRun run;
  if (request.model && !blank(*request.model)) {
    run.model = *request.model;
  } else if (!blank(provider_model)) {
    run.model = provider_model;
  } else {
    auto listed = bridge_request(connection, "studio.models", Json::object());
    if (!listed) return std::unexpected(std::move(listed.error()));
    const BridgeInfo info = bridge_models_parse(*listed, "");
    const BridgeModel* chosen = bridge_default_model(info);
    if (!chosen) return std::unexpected(AiError::transport(bridge_status_message({BridgeStatusKind::NoModel, {}})));
    // Copied here because the list that chosen was picked from ends with this block.
    run.model = chosen->name;
  }
  auto started = bridge_request(connection, "studio.chat", bridge_chat_params(run.model, request));
  if (!started) return std::unexpected(std::move(started.error()));
  const auto id = started->is_object() ? started->find("run_id") : started->end();
  // The object check comes first, so the iterator is read only when it belongs to an object.
  if (!started->is_object() || id == started->end() || !id->is_string())
    return std::unexpected(AiError::transport("zintap started a chat but named no run"));
  run.run_id = id->get<std::string>();
  // The run's time bound counts from here, after the bridge accepted the chat, so connecting and
  // listing models do not use it up.
  run.started = Clock::now();
  return run;
}

namespace {

// One stream: start the run, then read its events until its end. A run
// left before "studio.done" or "studio.failed" is cancelled on the bridge.
void run_stream(PumpStream::Port& port, const std::string& provider_model, const AiRequest& request) {
  auto connection = bridge_connect();
  if (!connection) {
    port.emit(std::unexpected(AiError::transport(bridge_status_message(connection.error()))));
    return;
  }
  // The interrupter shuts the socket down from the consumer's thread; it
  // is withdrawn before the connection closes.
  struct Withdraw {
    PumpStream::Port& port;
    // Declared after the connection, this guard is destroyed before it on every return. Otherwise
    // the interrupter could shut down a descriptor number already closed and reused.
    ~Withdraw() { port.on_interrupt(nullptr); }
  } withdraw{port};
  const int fd = connection->fd();
  port.on_interrupt([fd] { shutdown(fd, SHUT_RDWR); });
  auto run = bridge_chat_request(*connection, provider_model, request);
  // No run id is known here, so there is nothing to cancel.
  if (!run) {
    port.emit(std::unexpected(std::move(run.error())));
    return;
  }
  bool finished = false;
  std::string gathered;
  // One fixed end for the whole run, not a wait per line: with the default 600000 ms, steady
  // tokens do not extend it past ten minutes.
  const auto deadline = run->started + bridge_timings().run;
  // Notices a stop between lines; a read already blocked is ended by the interrupter's shutdown.
  while (!port.stopped()) {
    auto value = bridge_read_json_line(*connection, deadline, "zintap did not finish in time");
    if (!value) {
      port.emit(std::unexpected(std::move(value.error())));
      break;
    }
    auto event = bridge_event_for_run(*value, run->run_id);
    if (!event) continue;
    const std::string name = (*event)["event"].get<std::string>();
    if (name == "studio.token") {
      if (auto t = event->find("text"); t != event->end() && t->is_string()) {
        gathered += t->get<std::string>();
        // Empty tokens are not passed on as deltas.
        if (!t->get_ref<const std::string&>().empty()) port.emit(nuvix_ai::TextDelta{t->get<std::string>()});
      }
    } else if (name == "studio.done") {
      finished = true;
      port.emit(nuvix_ai::Done{bridge_reply_from_done(*event, run->model, gathered)});
      break;
    } else if (name == "studio.failed") {
      // A failed run has ended on the bridge too, so no cancel follows.
      finished = true;
      std::string code = "failed", message = "the run failed";
      if (auto v = event->find("code"); v != event->end() && v->is_string()) code = v->get<std::string>();
      if (auto v = event->find("message"); v != event->end() && v->is_string()) message = v->get<std::string>();
      port.emit(std::unexpected(bridge_refusal_error(code, message)));
      break;
    }
  }
  // Reached with finished unset after a stop, a read error or the time bound, when the bridge may
  // still be working on the run.
  if (!finished) send_cancel(run->run_id);
}

class BridgeProvider final : public nuvix_ai::AiProvider {
public:
  // The name is shared, so streams and completions opened here can outlive the provider.
  explicit BridgeProvider(std::string model) : model_(std::make_shared<const std::string>(std::move(model))) {}

  std::string_view name() const override { return "zintap"; }
  // The span points at a constant with static lifetime, so it stays valid after the provider is
  // gone.
  std::span<const std::uint8_t> capabilities() const override { return bridge_capabilities; }

  std::unique_ptr<nuvix_ai::Completion> complete(AiRequest request) const override {
    return completion_over_stream(
        [model = model_, request = std::move(request)] { return open(model, request); },
        "zintap closed the connection");
  }

  std::unique_ptr<nuvix_ai::EventStream> stream(AiRequest request) const override {
    return open(model_, std::move(request));
  }

private:
  // Both complete and stream come through here; the pump's body owns the request and a share of
  // the model name, and lends them to run_stream.
  static std::unique_ptr<PumpStream> open(std::shared_ptr<const std::string> model, AiRequest request) {
    return std::make_unique<PumpStream>("zintap:run", [model, request = std::move(request)](PumpStream::Port& port) {
      run_stream(port, *model, request);
    });
  }

  std::shared_ptr<const std::string> model_;
};

}  // namespace

// A blank model is allowed: unless the request names one, the choice is then made from the
// bridge's list at each run.
std::shared_ptr<const nuvix_ai::AiProvider> bridge_provider(std::string model) {
  return std::make_shared<BridgeProvider>(std::move(model));
}

}  // namespace tolvane::ai
