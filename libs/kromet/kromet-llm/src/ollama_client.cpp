// OllamaClient: chat, list models and version over Ollama's HTTP API, each
// call a task the caller runs. Status codes and bodies map to ForgeError.
#include "kromet/ollama.hpp"

#include "http.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <algorithm>
#include <cmath>

namespace kromet {
namespace {

using nlohmann::json;

constexpr std::string_view kBackend = "ollama";
constexpr std::size_t kBadReplyChars = 200;

std::string_view role_name(Role role) {
  switch (role) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
  }
  return "user";
}

// Invalid UTF-8 in a text becomes U+FFFD instead of failing the send.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Each task gets its own copy, so it can run after the client that made it is gone.
struct Settings {
  std::string base_url;
  OllamaLimits limits;
};

ForgeError unreachable(const std::string& url, TransportError cause) {
  return Unreachable{url, std::string(kBackend), std::move(cause)};
}

// The body, or the error of a request whose reply never arrived or broke
// off.
std::expected<http::Reply, ForgeError> exchange(const std::string& url, std::optional<std::string> body,
                                                std::chrono::milliseconds limit, const OllamaLimits& limits) {
  // The values follow the field order of http::Exchange. An empty body makes the request a GET.
  auto result = http::perform({url, std::move(body), limit, limits.max_reply_bytes});
  if (auto* failure = std::get_if<http::Failure>(&result)) {
    // The reply head is the dividing line: a failure before it is Unreachable and carries the URL,
    // one after it is a Transfer.
    if (!failure->head_received) return std::unexpected(unreachable(url, std::move(failure->error)));
    return std::unexpected(ForgeError{Transfer{std::move(failure->error)}});
  }
  auto reply = std::get<http::Reply>(std::move(result));
  // Callers parse this converted body, so positions in a Json error refer to it and not to the raw
  // bytes received.
  reply.body = base::utf8_lossy(reply.body);
  return reply;
}

// Returns the parsed JSON of a 2xx reply. Any other status becomes ModelMissing or Rejected, and
// the request body is consulted again to name the missing model.
std::expected<json, ForgeError> post_json(const Settings& s, std::string_view path, const json& body) {
  // The temporary client exists only to reuse its slash handling when joining base and path.
  const std::string url = OllamaClient(s.base_url, s.limits).url(path);
  auto reply = exchange(url, compact(body), s.limits.request, s.limits);
  if (!reply) return std::unexpected(reply.error());
  const bool ok = reply->status >= 200 && reply->status <= 299;
  if (ok) {
    try {
      return json::parse(reply->body);
    } catch (const json::parse_error& e) {
      std::uint64_t line = 1, column = 1;
      const std::size_t stop = e.byte == 0 ? 0 : e.byte - 1;
      // The size check matters for truncated JSON, where the reported position can lie past the
      // end of the body.
      for (std::size_t i = 0; i < stop && i < reply->body.size(); ++i) {
        if (reply->body[i] == '\n') {
          ++line;
          column = 1;
        } else {
          ++column;
        }
      }
      return std::unexpected(ForgeError{Json{e.what(), line, column}});
    }
  }
  std::string message = reply->body;
  // With exceptions turned off, a body that is not JSON gives a discarded value. That is not an
  // object, so the raw body stays as the message.
  const json parsed = json::parse(reply->body, nullptr, false);
  if (parsed.is_object()) {
    auto it = parsed.find("error");
    if (it != parsed.end() && it->is_string()) message = it->get<std::string>();
  }
  // ModelMissing needs the 404, the wording and a model name in the request together; if one is
  // absent the reply is reported as Rejected with its message.
  if (reply->status == 404 && message.find("not found") != std::string::npos && body.is_object()) {
    auto model = body.find("model");
    if (model != body.end() && model->is_string()) return std::unexpected(ForgeError{ModelMissing{model->get<std::string>()}});
  }
  return std::unexpected(ForgeError{Rejected{std::string(kBackend), std::move(message)}});
}

std::expected<ForgeChatReply, ForgeError> run_chat(const Settings& s, const json& body) {
  auto value = post_json(s, "/api/chat", body);
  if (!value) return std::unexpected(value.error());
  auto read = read_chat_response(*value);
  if (!read) {
    // The decoder's message is shortened before it goes into the error; the cut is copied into a
    // string because it only views the original.
    const std::string_view cut = base::utf8_prefix(read.error().message, kBadReplyChars);
    return std::unexpected(ForgeError{BadReply{std::string(cut)}});
  }
  ForgeChatReply reply;
  reply.message = std::move(read->message);
  reply.stop_reason = stop_reason_from_done(read->done_reason);
  reply.eval_count = read->eval_count;
  // Ollama reports nanoseconds. The division drops the remainder, so 1999999 becomes 1 ms, and
  // without a value the duration keeps its default.
  if (read->total_duration) reply.duration_ms = *read->total_duration / 1000000;
  return reply;
}

// Reads the listing first, then asks for details of each model that is not an embedding one. These
// requests run one after another, each with its own time limit: ten such models mean eleven
// requests in all.
std::expected<std::vector<ModelInfo>, ForgeError> run_list_models(const Settings& s) {
  const std::string url = OllamaClient(s.base_url, s.limits).url("/api/tags");
  auto reply = exchange(url, std::nullopt, s.limits.request, s.limits);
  if (!reply) return std::unexpected(reply.error());
  // A refusal is not an empty list: the server said no, with a status.
  if (reply->status < 200 || reply->status > 299) {
    std::string message = reply->body;
    const json parsed = json::parse(reply->body, nullptr, false);
    if (parsed.is_object()) {
      auto it = parsed.find("error");
      if (it != parsed.end() && it->is_string()) message = it->get<std::string>();
    }
    return std::unexpected(ForgeError{Rejected{std::string(kBackend), std::move(message)}});
  }
  auto tags = read_tags_response(reply->body);
  if (!tags) {
    std::string text = "cannot decode the model list: " + tags.error().message;
    if (tags.error().line != 0)
      text += " at line " + std::to_string(tags.error().line) + " column " + std::to_string(tags.error().column);
    // The HTTP exchange itself succeeded, so both the timeout and connect flags are false.
    return std::unexpected(ForgeError{Transfer{TransportError{std::move(text), false, false}}});
  }
  std::vector<ModelInfo> models;
  for (auto& m : tags->models)
    models.push_back({std::move(m.name), std::move(m.details.format), std::move(m.details.parameter_size),
                      std::move(m.capabilities)});
  for (auto& model : models) {
    // Models the listing already marks as embedding are kept in the result but get no further
    // request.
    if (std::find(model.capabilities.begin(), model.capabilities.end(), "embedding") != model.capabilities.end())
      continue;
    auto shown = post_json(s, "/api/show", json{{"model", model.name}});
    if (!shown) continue;  // the listing still stands without it
    // Adds only capabilities the listing did not give, keeping the listed ones first and without
    // duplicates.
    for (auto& cap : read_show_capabilities(*shown))
      if (std::find(model.capabilities.begin(), model.capabilities.end(), cap) == model.capabilities.end())
        model.capabilities.push_back(std::move(cap));
  }
  return models;
}

std::expected<std::string, ForgeError> run_version(const Settings& s) {
  const std::string url = OllamaClient(s.base_url, s.limits).url("/api/version");
  // Uses the version limit instead of the request limit that chat and listing share.
  auto reply = exchange(url, std::nullopt, s.limits.version, s.limits);
  if (!reply) return std::unexpected(reply.error());
  auto v = read_version(reply->body);
  if (!v) {
    return std::unexpected(
        ForgeError{Transfer{TransportError{"cannot decode the version: " + v.error().message, false, false}}});
  }
  return *v;
}

json chat_body(const ForgeChatRequest& request) {
  json options = json::object();
  // JSON has no way to write NaN or infinity, so such a temperature is sent as null.
  options["temperature"] =
      std::isfinite(request.temperature) ? json(static_cast<double>(request.temperature)) : json(nullptr);
  // Seed and context size are left out when unset, which leaves the choice to the server;
  // num_predict is always sent.
  if (request.seed) options["seed"] = *request.seed;
  if (request.num_ctx) options["num_ctx"] = *request.num_ctx;
  options["num_predict"] = request.num_predict;
  json messages = json::array();
  for (const auto& m : request.messages) {
    json item{{"role", role_name(m.role)}, {"content", m.content}};
    // The key is added only when there are images, so plain text messages carry just role and
    // content.
    if (!m.images.empty()) item["images"] = m.images;
    messages.push_back(std::move(item));
  }
  // Streaming is off because post_json parses the reply as one JSON document; a streamed reply
  // would be a series of them.
  json body{{"model", request.model}, {"messages", std::move(messages)}, {"stream", false},
            {"think", request.think},  {"options", std::move(options)}};
  if (request.format) body["format"] = *request.format;
  return body;
}

}  // namespace

StopReason stop_reason_from_done(const std::optional<std::string>& done_reason) {
  // The default StopReason stands for a normal finish. A missing reason, a blank one and the usual
  // end markers all give it.
  if (!done_reason) return {};
  const std::string_view t = base::trim_white_space(*done_reason);
  if (t.empty() || t == "stop" || t == "end_turn" || t == "stop_sequence") return {};
  if (t == "length" || t == "max_tokens" || t == "model_length") return {StopReason::Kind::Length, {}};
  if (t == "refusal" || t == "content_filter") return {StopReason::Kind::Refusal, {}};
  // Comparison is case-sensitive, so "STOP" ends up here with its trimmed text. The text is copied
  // because t only views the caller's string.
  return {StopReason::Kind::Other, std::string(t)};
}

// Uses the same two steps as a real chat call, so the text equals the body that chat sends for
// this request.
std::string chat_request_body(const ForgeChatRequest& request) { return compact(chat_body(request)); }

// Strips trailing slashes once here, while url strips leading ones from the path. Together they
// leave a single slash: "host//" and "/api/tags" give "host/api/tags".
OllamaClient::OllamaClient(std::string base_url, OllamaLimits limits)
    : base_url_(std::move(base_url)), limits_(limits) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

std::string OllamaClient::url(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return base_url_ + "/" + std::string(path);
}

ForgeTask<ForgeChatReply> OllamaClient::chat(const ForgeChatRequest& request) const {
  Settings s{base_url_, limits_};
  // The body is built now, not when the task runs, so the caller may change or destroy the request
  // afterwards.
  json body = chat_body(request);
  return ForgeTask<ForgeChatReply>(
      [s = std::move(s), body = std::move(body)] { return run_chat(s, body); });
}

ForgeTask<std::vector<ModelInfo>> OllamaClient::list_models() const {
  // Captures copies instead of the client itself, as version below does, so the task does not
  // depend on the client's lifetime.
  return ForgeTask<std::vector<ModelInfo>>([s = Settings{base_url_, limits_}] { return run_list_models(s); });
}

ForgeTask<std::string> OllamaClient::version() const {
  return ForgeTask<std::string>([s = Settings{base_url_, limits_}] { return run_version(s); });
}

}  // namespace kromet
