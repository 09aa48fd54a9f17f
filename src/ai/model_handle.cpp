// Building a role's handle, the Bedrock once-guard, and the two adapters
// the handle's calls are made of.
#include "ai/model_handle.hpp"

#include <future>

#include <base/white_space.hpp>
#include <nuvix_ai/log.hpp>
#include <nuvix_providers/anthropic.hpp>
#include <nuvix_providers/bedrock.hpp>
#include <nuvix_providers/ollama.hpp>
#include <nuvix_providers/openai.hpp>

#include "ai/hub_link.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "records/problem.hpp"

namespace tolvane::ai {

using nuvix_ai::AiError;
using nuvix_ai::AiErrorKind;

namespace {

// Returned as a configuration error by build_ai_provider while the hosted models flag is down.
const char* const hosted_unreachable =
    "Your Morvale's AI can't be reached from tolvane yet. The Daemon uses the model on this computer until it can.";

// The provider library's warnings go to the process logger under their
// own targets; installed once, with the first provider built.
void route_library_warnings() {
  static std::once_flag once;
  std::call_once(once, [] {
    nuvix_ai::set_warning_sink([](std::string_view target, std::string_view message) {
      // The message is passed as an argument and not as the format, so braces inside it are
      // printed as they are.
      log::Target(target).warn("{}", message);
    });
  });
}

// One HTTP worker for every provider of the process.
std::shared_ptr<nuvix_providers::HttpDriver> shared_driver() {
  static std::mutex mutex;
  static std::shared_ptr<nuvix_providers::HttpDriver> driver;
  std::lock_guard lock(mutex);
  // A failed creation leaves the pointer null, so this caller gets null and the next call tries
  // again.
  if (!driver)
    if (auto made = nuvix_providers::HttpDriver::create()) driver = *made;
  return driver;
}

// Empty text counts as no key, which is how an empty environment variable ends up here.
bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

// A template because each provider's constructor returns its own result type. Success becomes a
// pointer to the common const interface; any failure to build becomes a configuration error.
template <class Made>
std::expected<std::shared_ptr<const nuvix_ai::AiProvider>, AiCallError> library(Made made) {
  if (!made) return std::unexpected(AiCallError::config(nuvix_ai::ai_error_display(made.error())));
  return std::shared_ptr<const nuvix_ai::AiProvider>(*made);
}

}  // namespace

std::string ai_call_error_display(const AiCallError& e) {
  switch (e.kind) {
    case AiCallErrorKind::Config: return "config: " + e.message;
    case AiCallErrorKind::Network: return "network: " + e.message;
    case AiCallErrorKind::Http: return "HTTP " + std::to_string(e.status) + ": " + e.body;
    case AiCallErrorKind::Parse: return "parse: " + e.message;
  }
  // Reached only if `kind` holds a value outside the enumeration; the switch has no default and
  // names each kind it knows.
  return "network: " + e.message;
}

// Folds the library's error kinds into the four the callers handle. Only an HTTP error keeps its
// status and body; the others carry a message.
AiCallError map_ai_error(const AiError& e) {
  switch (e.kind) {
    case AiErrorKind::Http: return {AiCallErrorKind::Http, {}, e.status, e.body};
    case AiErrorKind::Transport: return AiCallError::network(e.message);
    // Refused credentials are grouped with configuration errors, like a missing key.
    case AiErrorKind::Authentication: return AiCallError::config(e.message);
    // The full display text is used here because the original kind is lost in the mapping.
    default: return AiCallError::network(nuvix_ai::ai_error_display(e));
  }
}

ModelHandle::ModelHandle(ProviderKind kind, std::string model, std::shared_ptr<const nuvix_ai::AiProvider> inner,
                         std::optional<nuvix_ai::ProviderConfig> bedrock_config)
    : kind_(kind), model_(std::move(model)), bedrock_config_(std::move(bedrock_config)), inner_(std::move(inner)) {
  // Without a provider the state stays as it was, and provider() builds one from `bedrock_config_`
  // at first use.
  if (inner_) creation_ = Creation::Created;
}

std::string ModelHandle::label() const { return std::string(provider_kind_name(kind_)) + " :: " + model_; }

// Creates the Bedrock provider on the first call and hands out the stored one after that. The lock
// is held during creation, so callers arriving together wait and share one result.
std::expected<std::shared_ptr<const nuvix_ai::AiProvider>, AiCallError> ModelHandle::provider() const {
  std::lock_guard lock(creation_mutex_);
  if (creation_ == Creation::NotYet) {
    // Only a Bedrock handle starts without its provider.
    auto made = nuvix_providers::bedrock_provider_new(*bedrock_config_, {.endpoint = std::nullopt,
                                                                          .clock = nullptr,
                                                                          .driver = shared_driver()});
    if (made) {
      inner_ = std::move(*made);
      creation_ = Creation::Created;
    } else {
      // A failure is final for this handle: later calls return the same stored error without
      // another attempt. A new handle is needed to try again.
      creation_error_ = nuvix_ai::ai_error_display(made.error());
      creation_ = Creation::Failed;
    }
  }
  if (creation_ == Creation::Failed) return std::unexpected(AiCallError::config(creation_error_));
  // Returns a shared pointer, so the request itself runs outside the lock and calls do not hold
  // each other up.
  return inner_;
}

std::expected<nuvix_ai::AiResponse, AiCallError> ModelHandle::complete(nuvix_ai::AiRequest request,
                                                                      std::chrono::milliseconds timeout) const {
  auto inner = provider();
  if (!inner) return std::unexpected(std::move(inner.error()));
  return complete_with_timeout(**inner, std::move(request), timeout);
}

std::expected<void, AiCallError> ModelHandle::stream(nuvix_ai::AiRequest request, const OnText& on_text) const {
  auto inner = provider();
  if (!inner) return std::unexpected(std::move(inner.error()));
  return stream_text(**inner, std::move(request), on_text);
}

// Converts the role request and goes through the overload above, so creation errors and time-outs
// are handled in one place. `kind_` is passed because the conversion depends on the provider.
std::expected<RoleReply, AiCallError> ModelHandle::complete(const RoleRequest& request) const {
  auto reply = complete(role_request_convert(request, kind_), role_timeout_duration(request.timeout));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return role_reply_from(*reply, request.model);
}

std::expected<void, AiCallError> ModelHandle::stream(const RoleRequest& request, const OnText& on_text) const {
  return stream(role_request_convert(request, kind_), on_text);
}

// Makes a real model call through the same path as any other request, so it also triggers the
// creation of a Bedrock provider. The reply is dropped; only success or the error counts. Four
// tokens and 15 seconds keep the check small.
std::expected<void, AiCallError> ModelHandle::ping() const {
  RoleRequest request;
  request.model = model_;
  request.messages.push_back({.text = "ping", .cache = false, .role = MessageRole::User});
  request.timeout = {.seconds = 15, .nanoseconds = 0};
  request.max_tokens = 4;
  request.temperature = 0.0f;
  request.no_thinking = true;
  auto reply = complete(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

std::expected<std::shared_ptr<ModelHandle>, AiCallError> build_ai_provider(const ProviderSettings& s) {
  // Comes before anything is built, so warnings raised while a provider is being created already
  // reach the logger.
  route_library_warnings();
  // "auto" has to be resolved first, since the parser is given the resolved name. The error below
  // quotes the name as the user wrote it.
  const auto kind = parse_provider_kind(resolve_auto_provider(s.provider));
  if (!kind)
    return std::unexpected(AiCallError::config(
        "unknown AI provider: " + records::debug_quoted(s.provider) +
        ". Expected one of: auto, zintap, morvale, ollama, anthropic, openai, openrouter, bedrock"));
  const std::string model = !s.model.empty() ? s.model : std::string(default_model(*kind));
  // Captures `model` by reference, so it must not be kept beyond this function.
  auto config_for = [&](nuvix_ai::ProviderCredentials creds, std::string base) {
    nuvix_ai::ProviderConfig config(model, std::move(creds));
    config.base_url = std::move(base);
    return config;
  };

  std::expected<std::shared_ptr<const nuvix_ai::AiProvider>, AiCallError> inner;
  std::optional<nuvix_ai::ProviderConfig> bedrock;
  switch (*kind) {
    case ProviderKind::Local: inner = bridge_provider(model); break;
    case ProviderKind::Hosted:
      // Checked before the provider is made, to give a readable reason. Relaxed order is enough
      // because only the flag itself is used.
      if (!hosted_models_available().load(std::memory_order_relaxed))
        return std::unexpected(AiCallError::config(hosted_unreachable));
      inner = hosted_models_provider(model);
      break;
    case ProviderKind::Ollama:
      inner = library(nuvix_providers::ollama_provider_new(config_for(nuvix_ai::NoCredentials{}, s.ollama_endpoint),
                                                           shared_driver()));
      break;
    case ProviderKind::Anthropic:
      if (!present(s.anthropic_api_key)) return std::unexpected(AiCallError::config("anthropic: no API key configured"));
      inner = library(nuvix_providers::anthropic_provider_new(
          config_for(nuvix_ai::ApiKey{*s.anthropic_api_key}, s.anthropic_endpoint), shared_driver()));
      break;
    case ProviderKind::OpenAI: {
      // Unlike Anthropic and OpenRouter, a missing key is no error here: the provider is built
      // without credentials, which allows an endpoint that asks for none.
      nuvix_ai::ProviderCredentials creds = nuvix_ai::NoCredentials{};
      if (present(s.openai_api_key)) creds = nuvix_ai::ApiKey{*s.openai_api_key};
      inner = library(nuvix_providers::openai_provider_new(config_for(std::move(creds), s.openai_endpoint), shared_driver()));
      break;
    }
    case ProviderKind::OpenRouter: {
      if (!present(s.openrouter_api_key))
        return std::unexpected(AiCallError::config(
            "openrouter: no API key \u2014 set [ai] openrouter_api_key or $OPENROUTER_API_KEY"));
      std::string base(::base::trim_white_space(s.openrouter_endpoint));
      while (base.ends_with('/')) base.pop_back();
      if (base.ends_with("/v1")) base.resize(base.size() - 3);
      inner = library(nuvix_providers::openai_provider_new(config_for(nuvix_ai::ApiKey{*s.openrouter_api_key}, base),
                                                           shared_driver()));
      break;
    }
    case ProviderKind::Bedrock: {
      nuvix_ai::AwsCredentials aws;
      aws.region = s.bedrock_region.empty() ? "us-east-1" : s.bedrock_region;
      // Both keys are needed; one alone is ignored and the default AWS credentials are used. The
      // session token is read only along with the pair.
      if (present(s.bedrock_access_key) && present(s.bedrock_secret_key)) {
        aws.access_key = nuvix_ai::Secret(*s.bedrock_access_key);
        aws.secret_key = nuvix_ai::Secret(*s.bedrock_secret_key);
        if (present(s.bedrock_session_token)) aws.session_token = nuvix_ai::Secret(*s.bedrock_session_token);
      } else {
        aws.use_default_provider = true;
      }
      bedrock.emplace(model, std::move(aws));
      // A null pointer held as a success: it passes the error check below and tells the
      // ModelHandle to create the provider later from `bedrock`.
      inner = std::shared_ptr<const nuvix_ai::AiProvider>();
      break;
    }
  }
  if (!inner) return std::unexpected(std::move(inner.error()));
  return std::make_shared<ModelHandle>(*kind, model, std::move(*inner), std::move(bedrock));
}

// There are three outcomes: a handle, an error, or success holding none, which means the gate is
// switched off and is not a failure.
std::expected<std::optional<std::shared_ptr<ModelHandle>>, AiCallError> role_provider(const AiConfig& config,
                                                                                       AiRole role) {
  const auto settings = resolve_ai_role(config, role);
  if (!settings) return std::optional<std::shared_ptr<ModelHandle>>();
  auto built = build_ai_provider(*settings);
  if (!built)
    return std::unexpected(AiCallError::config(std::string(ai_role_names[static_cast<std::size_t>(role)]) + " (" +
                                               settings->provider + "): " + ai_call_error_display(built.error())));
  return std::optional<std::shared_ptr<ModelHandle>>(std::move(*built));
}

std::expected<nuvix_ai::AiResponse, AiCallError> complete_with_timeout(const nuvix_ai::AiProvider& provider,
                                                                       nuvix_ai::AiRequest request,
                                                                       std::chrono::milliseconds timeout) {
  // Shared with the callback, so a reply that arrives after the time-out still finds a live
  // promise even though this function has returned.
  auto done = std::make_shared<std::promise<nuvix_ai::CompletionResult>>();
  auto result = done->get_future();
  auto completion = provider.complete(std::move(request));
  completion->start([done](nuvix_ai::CompletionResult r) { done->set_value(std::move(r)); });
  // A time-out too large for the clock means no time-out.
  const bool bounded = timeout < std::chrono::hours(24 * 365 * 100);
  // Waiting for a huge duration would overflow when it is added to the current time, so from
  // 876,000 hours up the wait has no limit.
  if (!bounded) result.wait();
  // The message gives whole seconds, rounded down: 1500 ms reads as "1s".
  if (bounded && result.wait_for(timeout) != std::future_status::ready)
    return std::unexpected(AiCallError::network(
        "request timed out after " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
        "s"));
  auto reply = result.get();
  if (!reply) return std::unexpected(map_ai_error(reply.error()));
  return std::move(*reply);
}

// Passes text on as it arrives, blocking the calling thread until the stream ends, fails or
// `on_text` returns false.
std::expected<void, AiCallError> stream_text(const nuvix_ai::AiProvider& provider, nuvix_ai::AiRequest request,
                                             const OnText& on_text) {
  auto stream = provider.stream(std::move(request));
  bool handed_over = false;
  while (auto item = stream->next()) {
    // Two layers are opened here: the loop tests whether there is an item, and this line whether
    // the item is an error.
    if (!*item) return std::unexpected(map_ai_error(item->error()));
    if (const auto* delta = std::get_if<nuvix_ai::TextDelta>(&**item)) {
      // Empty pieces do not count as handed over, so the fallback at the end still works after
      // them.
      if (delta->text.empty()) continue;
      handed_over = true;
      // A false return means the receiver wants no more; that is a normal end, not an error.
      if (!on_text(delta->text)) return {};
    } else if (const auto* error = std::get_if<nuvix_ai::StreamError>(&**item)) {
      return std::unexpected(AiCallError::network(error->message));
    } else if (const auto* done = std::get_if<nuvix_ai::Done>(&**item)) {
      // If no text came in pieces, the finished response is the only place it can be, so its text
      // parts are joined and handed over at once. When pieces did arrive this is skipped, or the
      // receiver would get the text twice.
      if (!handed_over) {
        std::string text;
        for (const auto& part : done->response.content)
          if (const auto* t = std::get_if<nuvix_ai::TextPart>(&part)) text += t->text;
        if (!text.empty()) on_text(text);
      }
      return {};
    }
  }
  return {};
}

}  // namespace tolvane::ai
